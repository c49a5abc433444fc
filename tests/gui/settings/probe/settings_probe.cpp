// A second process for the settings tests: constructs Settings (or plain stores) in the
// XDG_CONFIG_HOME / XDG_DATA_HOME it is given and runs one command per argument, printing one
// result line each. Commands:
//   profile=<name>            construct the Settings object for <name> (before other commands)
//   hosts                     one line per registered host: mac|nickname|target|pin|regist hex|key hex|ap_key
//   gen4                      the registered Gen4 count
//   manual / hidden / mappings / profiles / current
//   addhost=<mac hex>,<nickname>,<target>,<pin>,<key hex>   AddRegisteredHost, print "added"
//   hang                      sleep until killed
//   value=<store>,<key>       a key's value as text from a plain store object (app, profile, render)
//   bindings=<input profile>  the key map's bindings: button=code code ...
//   import=<path> / export=<path> / setcurrent=<name> / delete=<name>
//   token                     both account tokens
// Or, as its first argument, "restart": appends its arguments as one line to the file named by
// VANTRO_PROBE_RECORD and, on its first run (the file was empty), relaunches itself through the
// facade; "restart-unexecutable" first makes its own file unexecutable, so the relaunch fails.
#include "qmlsettings.h"
#include "settings.h"
#include "host.h"

#include <QFile>
#include <QTimer>

#include <QCoreApplication>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

void Print(const QString &line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString Hex(const QByteArray &b) { return QString::fromLatin1(b.toHex()); }

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Marlesk Games");
  QCoreApplication::setApplicationName("Vantro");
  QStringList args = app.arguments().mid(1);
  if (!args.isEmpty() && args.first().startsWith("restart")) {
    QFile record(qEnvironmentVariable("VANTRO_PROBE_RECORD"));
    const bool first = !record.exists() || record.size() == 0;
    if (!record.open(QIODevice::Append)) return 3;
    record.write(args.join(QChar(0x1f)).toUtf8() + "\n");
    record.close();
    if (!first) return 0;
    if (args.first() == "restart-unexecutable")
      QFile::setPermissions(QCoreApplication::applicationFilePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    Settings settings;
    QmlSettings facade(&settings);
    QTimer::singleShot(0, &facade, [&facade] { facade.restartApplication(); });
    QTimer::singleShot(2000, &app, [] {
      Print("still running");
      QCoreApplication::exit(4);
    });
    return app.exec();
  }
  QString profile;
  if (!args.isEmpty() && args.first().startsWith("profile=")) profile = args.takeFirst().mid(8);
  std::unique_ptr<Settings> settings;
  auto need = [&]() -> Settings & {
    if (!settings) settings = std::make_unique<Settings>(profile);
    return *settings;
  };
  for (const QString &arg : args) {
    const qsizetype eq = arg.indexOf('=');
    const QString cmd = eq < 0 ? arg : arg.left(eq);
    const QString val = eq < 0 ? QString() : arg.mid(eq + 1);
    if (cmd == "open") {
      need();
    } else if (cmd == "hosts") {
      for (const RegisteredHost &h : need().GetRegisteredHostList())
        Print(QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                  .arg(h.GetServerMAC().ToString(), h.GetServerNickname())
                  .arg(h.GetTarget())
                  .arg(h.GetConsolePin(), Hex(h.GetRPRegistKey()), Hex(h.GetRPKey()), h.GetAPKey()));
    } else if (cmd == "gen4") {
      Print(QString::number(need().GetRegisteredGen4Count()));
    } else if (cmd == "manual") {
      for (const ManualHost &h : need().GetManualHostList()) Print(QStringLiteral("%1|%2").arg(h.GetID()).arg(h.GetHost()));
    } else if (cmd == "hidden") {
      for (const HiddenHost &h : need().GetHiddenHostList()) Print(h.GetMAC().ToString() + "|" + h.GetNickname());
    } else if (cmd == "mappings") {
      const auto m = need().GetControllerMappings();
      for (auto it = m.begin(); it != m.end(); ++it) Print(it.key() + "|" + it.value());
    } else if (cmd == "profiles") {
      Print(need().GetProfileNameList().join(","));
    } else if (cmd == "current") {
      Print(need().GetCurrentProfile());
    } else if (cmd == "addhost") {
      const QStringList f = val.split(',');
      vexlin_registered_host_t r = {};
      r.target = static_cast<VexlinTarget>(f.value(2).toInt());
      const QByteArray mac = QByteArray::fromHex(f.value(0).toLatin1());
      std::copy(mac.begin(), mac.begin() + std::min<qsizetype>(mac.size(), 6), r.server_mac);
      const QByteArray nick = f.value(1).toUtf8();
      std::copy(nick.begin(), nick.begin() + std::min<qsizetype>(nick.size(), 31), r.server_nickname);
      r.console_pin = f.value(3).toUInt();
      const QByteArray key = QByteArray::fromHex(f.value(4).toLatin1());
      std::copy(key.begin(), key.begin() + std::min<qsizetype>(key.size(), 16), r.rp_key);
      std::copy(key.begin(), key.begin() + std::min<qsizetype>(key.size(), 16), reinterpret_cast<uint8_t *>(r.rp_regist_key));
      need().AddRegisteredHost(RegisteredHost(r));
      Print("added");
    } else if (cmd == "hang") {
      for (;;) QThread::sleep(1);
    } else if (cmd == "value") {
      const QString store = val.section(',', 0, 0), key = val.section(',', 1);
      const QString app_name = store == "render" ? "pl_render_params"
                               : store == "app"  ? "Vantro"
                                                 : (profile.isEmpty() ? "Vantro" : "Vantro-" + profile);
      QSettings s("Marlesk Games", app_name);
      const QVariant v = s.value(key);
      Print(v.isValid() ? QString(v.typeName()) + ":" + v.toString() : QStringLiteral("<absent>"));
    } else if (cmd == "bindings") {
      need().SetProductInputProfile(val.toInt());
      const auto b = need().GetProductInputBindings();
      for (auto it = b.begin(); it != b.end(); ++it) {
        QStringList codes;
        for (int c : it.value()) codes << QString::number(c);
        Print(QStringLiteral("%1=%2").arg(it.key()).arg(codes.join(' ')));
      }
    } else if (cmd == "import") {
      need().ImportSettings(val);
    } else if (cmd == "export") {
      need().ExportSettings(val);
    } else if (cmd == "setcurrent") {
      need().SetCurrentProfile(val);
    } else if (cmd == "delete") {
      need().DeleteProfile(val);
    } else if (cmd == "token") {
      Print(need().GetConsoleNetAuthToken() + "|" + need().GetConsoleNetRefreshToken());
    } else {
      Print("unknown command " + cmd);
      return 2;
    }
  }
  return 0;
}
