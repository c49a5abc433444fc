// QmlSettings: the key map view (rows per button with the input profile's action labels) and
// the input-profile indicator preferences.
#include "qmlsettings.h"
#include "settings.h"

#include "productindicatorpreferences.h"

#include <QCoreApplication>
#include <QKeySequence>

#include <algorithm>

namespace {

constexpr int kInputProfiles = 5;

struct ActionRow {
  int button;
  const char *labels[kInputProfiles];
};

const char *const kNoAction = QT_TRANSLATE_NOOP("QmlSettings", "Sem ação indicada");

const ActionRow kActions[] = {
    {0x1, {QT_TRANSLATE_NOOP("QmlSettings", "Pular / escalar"), QT_TRANSLATE_NOOP("QmlSettings", "Freio de mão"), kNoAction,
           QT_TRANSLATE_NOOP("QmlSettings", "Emergir"), QT_TRANSLATE_NOOP("QmlSettings", "Abrir paraquedas")}},
    {0x2, {QT_TRANSLATE_NOOP("QmlSettings", "Descansar"), QT_TRANSLATE_NOOP("QmlSettings", "Farol"),
           QT_TRANSLATE_NOOP("QmlSettings", "Virar à direita"), kNoAction, kNoAction}},
    {0x4, {QT_TRANSLATE_NOOP("QmlSettings", "Corpo a corpo"), QT_TRANSLATE_NOOP("QmlSettings", "Corpo a corpo"),
           QT_TRANSLATE_NOOP("QmlSettings", "Virar à esquerda"), QT_TRANSLATE_NOOP("QmlSettings", "Corpo a corpo"), kNoAction}},
    {0x8, {QT_TRANSLATE_NOOP("QmlSettings", "Interagir"), QT_TRANSLATE_NOOP("QmlSettings", "Sair do veículo"),
           QT_TRANSLATE_NOOP("QmlSettings", "Sair do veículo"), kNoAction, QT_TRANSLATE_NOOP("QmlSettings", "Soltar paraquedas")}},
    {0x10, {QT_TRANSLATE_NOOP("QmlSettings", "Menu do rádio"), QT_TRANSLATE_NOOP("QmlSettings", "Seta esquerda"),
            QT_TRANSLATE_NOOP("QmlSettings", "Controles do rádio"), QT_TRANSLATE_NOOP("QmlSettings", "Menu do rádio"),
            QT_TRANSLATE_NOOP("QmlSettings", "Controles do rádio")}},
    {0x20, {QT_TRANSLATE_NOOP("QmlSettings", "Menu do parceiro"), QT_TRANSLATE_NOOP("QmlSettings", "Seta direita"),
            QT_TRANSLATE_NOOP("QmlSettings", "Menu do parceiro"), QT_TRANSLATE_NOOP("QmlSettings", "Menu do parceiro"),
            QT_TRANSLATE_NOOP("QmlSettings", "Menu do parceiro")}},
    {0x40, {QT_TRANSLATE_NOOP("QmlSettings", "Aplicativo Tavrel"), QT_TRANSLATE_NOOP("QmlSettings", "Celular"),
            QT_TRANSLATE_NOOP("QmlSettings", "Celular"), kNoAction, QT_TRANSLATE_NOOP("QmlSettings", "Celular")}},
    {0x80, {QT_TRANSLATE_NOOP("QmlSettings", "Navegação rápida"), QT_TRANSLATE_NOOP("QmlSettings", "Objetivo / minimapa"),
            QT_TRANSLATE_NOOP("QmlSettings", "Objetivo / minimapa"), QT_TRANSLATE_NOOP("QmlSettings", "Navegação rápida"),
            QT_TRANSLATE_NOOP("QmlSettings", "Objetivo / minimapa")}},
    {0x100, {QT_TRANSLATE_NOOP("QmlSettings", "Inventário"), QT_TRANSLATE_NOOP("QmlSettings", "Sacar / guardar arma"),
             QT_TRANSLATE_NOOP("QmlSettings", "Sacar / guardar arma"), QT_TRANSLATE_NOOP("QmlSettings", "Inventário"),
             QT_TRANSLATE_NOOP("QmlSettings", "Sacar / guardar arma")}},
    {0x200, {QT_TRANSLATE_NOOP("QmlSettings", "Proteger-se"), QT_TRANSLATE_NOOP("QmlSettings", "Atirar"),
             QT_TRANSLATE_NOOP("QmlSettings", "Atirar"), QT_TRANSLATE_NOOP("QmlSettings", "Mergulhar"),
             QT_TRANSLATE_NOOP("QmlSettings", "Atirar")}},
    {0x400, {QT_TRANSLATE_NOOP("QmlSettings", "Correr"), QT_TRANSLATE_NOOP("QmlSettings", "Buzina / nitro"),
             QT_TRANSLATE_NOOP("QmlSettings", "Trem de pouso"), QT_TRANSLATE_NOOP("QmlSettings", "Nadar mais rápido"), kNoAction}},
    {0x800, {QT_TRANSLATE_NOOP("QmlSettings", "Olhar para trás"), QT_TRANSLATE_NOOP("QmlSettings", "Olhar para trás"),
             QT_TRANSLATE_NOOP("QmlSettings", "Olhar para trás"), QT_TRANSLATE_NOOP("QmlSettings", "Olhar para trás"),
             QT_TRANSLATE_NOOP("QmlSettings", "Olhar para trás")}},
    {0x1000, {QT_TRANSLATE_NOOP("QmlSettings", "Pausar"), QT_TRANSLATE_NOOP("QmlSettings", "Pausar"),
              QT_TRANSLATE_NOOP("QmlSettings", "Pausar"), QT_TRANSLATE_NOOP("QmlSettings", "Pausar"),
              QT_TRANSLATE_NOOP("QmlSettings", "Pausar")}},
    {0x4000, {QT_TRANSLATE_NOOP("QmlSettings", "Mapa"), QT_TRANSLATE_NOOP("QmlSettings", "Mapa"),
              QT_TRANSLATE_NOOP("QmlSettings", "Mapa"), QT_TRANSLATE_NOOP("QmlSettings", "Mapa"),
              QT_TRANSLATE_NOOP("QmlSettings", "Mapa")}},
    {0x10000, {QT_TRANSLATE_NOOP("QmlSettings", "Mirar / interagir"), QT_TRANSLATE_NOOP("QmlSettings", "Frear / dar ré"),
               QT_TRANSLATE_NOOP("QmlSettings", "Desacelerar"), QT_TRANSLATE_NOOP("QmlSettings", "Mirar / mover-se de lado"),
               QT_TRANSLATE_NOOP("QmlSettings", "Frear à esquerda")}},
    {0x20000, {QT_TRANSLATE_NOOP("QmlSettings", "Atirar"), QT_TRANSLATE_NOOP("QmlSettings", "Acelerar"),
               QT_TRANSLATE_NOOP("QmlSettings", "Acelerar"), QT_TRANSLATE_NOOP("QmlSettings", "Atirar"),
               QT_TRANSLATE_NOOP("QmlSettings", "Frear à direita")}},
};

const char *const kLeftStickGroups[kInputProfiles] = {
    QT_TRANSLATE_NOOP("QmlSettings", "Mover-se"), QT_TRANSLATE_NOOP("QmlSettings", "Fazer curva"),
    QT_TRANSLATE_NOOP("QmlSettings", "Inclinar / girar"), QT_TRANSLATE_NOOP("QmlSettings", "Mover-se"),
    QT_TRANSLATE_NOOP("QmlSettings", "Virar")};

QString Tr(const char *text) { return QCoreApplication::translate("QmlSettings", text); }

QString KeyText(int key) { return QKeySequence(key).toString(QKeySequence::PortableText); }

// The buttons the left and right mouse buttons drive in an input profile.
void MouseButtons(int profile, int *left, int *right) {
  *left = (profile == 1 || profile == 4) ? 0x200 : 0x20000;
  *right = profile == 1 ? 0x100 : 0x10000;
}

}  // namespace

QVariantList QmlSettings::controllerMapping() const {
  const int profile = settings->GetProductInputProfile();
  const QMap<int, Qt::Key> keys = settings->GetControllerMapping();
  const QMap<int, QList<int>> bindings = settings->GetProductInputBindings();
  int mouse_left = 0, mouse_right = 0;
  MouseButtons(profile, &mouse_left, &mouse_right);
  QVariantList rows;
  for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
    const int button = it.key();
    QVariantMap row;
    QString name = Settings::GetVexlinControllerButtonName(button);
    for (const ActionRow &a : kActions)
      if (a.button == button) name = Tr(a.labels[profile]);
    if (button >= 0x40000 && button <= 0x2000000) {
      const QString group = button <= 0x200000 ? Tr(kLeftStickGroups[profile]) : Tr("Olhar");
      row["actionGroupName"] = group;
      name = Tr("%1 · %2").arg(group, name);
    }
    row["buttonName"] = name;
    if (button == mouse_left) row["mouseName"] = Tr("Mouse esquerdo");
    if (button == mouse_right) row["mouseName"] = Tr("Mouse direito");
    row["buttonValue"] = button;
    row["keyName"] = KeyText(it.value());
    QVariantList inputs;
    for (int code : bindings.value(button)) {
      const QString label = code == -1 ? Tr("Roda ↑") : code == -2 ? Tr("Roda ↓") : KeyText(code);
      inputs.append(QVariantMap{{"input", code}, {"label", label}});
    }
    row["inputs"] = inputs;
    rows.append(row);
  }
  return rows;
}

QString QmlSettings::changeControllerKey(int button, int key) {
  settings->SetControllerButtonMapping(button, static_cast<Qt::Key>(key & 0x1FFFFFF));
  emit controllerMappingChanged();
  return KeyText(key);
}

QString QmlSettings::editControllerInput(int button, int input, bool remove) {
  return settings->EditProductInputBinding(button, input, remove);
}

QString QmlSettings::bindControllerWheel(int button, int delta) {
  return settings->EditProductInputBinding(button, delta > 0 ? -1 : delta < 0 ? -2 : 0, false);
}

void QmlSettings::clearKeyMapping() {
  settings->ClearKeyMapping();
  emit controllerMappingChanged();
}

QVariantMap QmlSettings::profileIndicator() const {
  ProductIndicatorPreferences p;
  p.read(*settings->GetProfileStore());
  return {{"scale", p.scale},
          {"x", p.x},
          {"y", p.y},
          {"alwaysVisible", p.alwaysVisible},
          {"timerX", p.timerX},
          {"timerY", p.timerY},
          {"shortcut", QKeySequence(p.cycleKey | p.cycleModifiers).toString(QKeySequence::NativeText)}};
}

bool QmlSettings::saveProfileIndicator(int scale, int x, int y, bool visible, int key, int modifiers, int timerX,
                                       int timerY) {
  if (key != 0 && !ProductIndicatorPreferences::IsValidChord(key, modifiers)) return false;
  QSettings *store = settings->GetProfileStore();
  if (key == 0) {
    ProductIndicatorPreferences current;
    current.read(*store);
    key = current.cycleKey;
    modifiers = current.cycleModifiers;
  }
  store->setValue("profile_indicator/scale", std::clamp(scale, 50, 140));
  store->setValue("profile_indicator/x", std::clamp(x, 0, 100));
  store->setValue("profile_indicator/y", std::clamp(y, 0, 100));
  store->setValue("profile_indicator/timer_x", std::clamp(timerX, 0, 100));
  store->setValue("profile_indicator/timer_y", std::clamp(timerY, 0, 100));
  store->setValue("profile_indicator/always_visible", visible);
  if (ProductIndicatorPreferences::IsValidChord(key, modifiers)) {
    store->setValue("profile_indicator/cycle_key", key);
    store->setValue("profile_indicator/cycle_modifiers", modifiers);
  }
  store->sync();
  emit settings->ProductIndicatorPreferencesUpdated();
  return true;
}

QString QmlSettings::profileShortcutName(int key, int modifiers) {
  if (!ProductIndicatorPreferences::IsValidChord(key, modifiers)) return QString();
  return QKeySequence(key | modifiers).toString(QKeySequence::NativeText);
}
