// Host records: MACs, the stored arrays with their malformed forms, and the sealed secrets.
#include "settings.h"
#include "host.h"

#include "protectedvalue.h"

#include <QDirIterator>
#include <QSettings>

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

// Sixteen key bytes as 32 hexadecimal digits, used for both keys of a record. SecretForms()
// derives the texts it looks for from this and from the PIN, so the hosts made here must keep
// using the same values.
const char *const kKeyHex = "8f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char *const kPin = "739164";

HostMAC Mac(const char *hex) { return HostMAC::FromBytes(QByteArray::fromHex(hex)); }

// Fills a zeroed core record, so short input leaves zeros and the copied texts stay terminated.
// The ap_key literal is repeated in SecretForms() and in the expected probe rows, and must be
// changed together with them.
RegisteredHost MakeHost(const char *mac_hex, const char *nick, int target, uint32_t pin) {
  vexlin_registered_host_t r = {};
  r.target = static_cast<VexlinTarget>(target);
  const QByteArray mac = QByteArray::fromHex(mac_hex);
  for (int i = 0; i < 6 && i < mac.size(); i++) r.server_mac[i] = static_cast<uint8_t>(mac[i]);
  strncpy(r.server_nickname, nick, sizeof(r.server_nickname) - 1);
  strncpy(r.ap_key, "ap-secret-key", sizeof(r.ap_key) - 1);
  const QByteArray key = QByteArray::fromHex(kKeyHex);
  for (int i = 0; i < 16 && i < key.size(); i++) {
    r.rp_key[i] = static_cast<uint8_t>(key[i]);
    r.rp_regist_key[i] = key[i];
  }
  r.console_pin = pin;
  return RegisteredHost(r);
}

TEST(HostMACTest, TextAndOrder) {
  EXPECT_EQ(Mac("001122aabbcc").ToString(), "001122aabbcc");
  // The first byte weighs most: 0000000000ff sorts before 000000000100 although its last byte is
  // larger.
  EXPECT_TRUE(Mac("0000000000ff") < Mac("000000000100"));
  EXPECT_TRUE(Mac("000000000100") < Mac("010000000000"));
  EXPECT_TRUE(Mac("0000000000ff") < Mac("010000000000"));
  // Anything but six bytes gives the null MAC, not a cut or padded one.
  EXPECT_TRUE(HostMAC::FromBytes(QByteArray(5, 'x')).IsNull());
  EXPECT_TRUE(HostMAC::FromBytes(QByteArray(7, 'x')).IsNull());
}

TEST(RegisteredHostTest, FromCoreRecord) {
  // The PIN becomes text without leading zeros, so 7 is "7" and 0 is "0", not an empty text.
  EXPECT_EQ(MakeHost("001122aabbcc", "Sala", 1000, 0).GetConsolePin(), "0");
  EXPECT_EQ(MakeHost("001122aabbcc", "Sala", 1000, 7).GetConsolePin(), "7");
  EXPECT_EQ(MakeHost("001122aabbcc", "Sala", 1000, 123456).GetConsolePin(), "123456");
  EXPECT_EQ(ConsoleNetHost("d", "n", true).GetTarget(), 1000100);
  EXPECT_EQ(ConsoleNetHost("d", "n", false).GetTarget(), 1000);
  RegisteredHost h;
  // The text is cut at the embedded null character, so the digits after it are lost.
  h.SetConsolePin(h, QString("12") + QChar(0) + "34");
  EXPECT_EQ(h.GetConsolePin(), "12");
}

TEST_F(SettingsTest, HandEditedArraysReadAsZeroValues) {
  // Entry 1 has a MAC of five bytes and entry 2 one of seven, so both read as the zero MAC. Entry
  // 3 has a key one byte short, and the third manual host has no id.
  WriteAll(StoreFile("Vantro"),
           "[registered_hosts]\nsize=4\n"
           "1\\server_mac=@ByteArray(\\x1\\x2\\x3\\x4\\x5)\n1\\server_nickname=five\n1\\target=1000\n"
           "2\\server_mac=@ByteArray(\\x1\\x2\\x3\\x4\\x5\\x6\\a)\n2\\server_nickname=seven\n2\\target=900\n"
           "3\\server_mac=@ByteArray(\\x1\\x2\\x3\\x4\\x5\\x6)\n3\\server_nickname=a\n3\\target=1000\n"
           "3\\rp_key=@ByteArray(123456789012345)\n"
           "4\\server_mac=@ByteArray(\\x1\\x2\\x3\\x4\\x5\\x6)\n4\\server_nickname=b\n4\\target=1000100\n"
           "[manual_hosts]\nsize=3\n1\\id=3\n1\\host=three\n2\\id=7\n2\\host=seven\n3\\host=no-id\n");
  Settings s;
  // Entries 1 and 2 share the zero MAC, 3 and 4 share a MAC: two records, three Gen4 entries.
  ASSERT_EQ(s.GetRegisteredHostList().size(), 2);
  // Counted over the stored entries, not the records left: the targets 1000, 900 and 1000 count
  // and 1000100 does not.
  EXPECT_EQ(s.GetRegisteredGen4Count(), 3);
  // Of two entries with the same MAC the later one wins, here "seven" over "five".
  EXPECT_EQ(s.FindRegisteredHost(HostMAC()).GetServerNickname(), "seven");
  const RegisteredHost b = s.FindRegisteredHost(Mac("010203040506"));
  EXPECT_EQ(b.GetServerNickname(), "b");
  // The nickname of entry 3 is still found although entry 4 replaced its record in the lookup by
  // MAC. Its key of fifteen bytes reads as sixteen zeros, not as a padded key.
  EXPECT_TRUE(s.HasRegisteredNickname("a"));
  EXPECT_EQ(s.FindRegisteredHostByNickname("a").GetRPKey(), QByteArray(16, '\0'));
  EXPECT_EQ(s.GetManualHostList().size(), 2);
  // An id of -1 asks for a new one, which is the largest stored id plus one: 7 gives 8, then 9.
  // The entry without an id was dropped at load.
  EXPECT_EQ(s.SetManualHost(ManualHost(-1, "x", false, HostMAC())), 8);
  EXPECT_EQ(s.SetManualHost(ManualHost(-1, "y", false, HostMAC())), 9);
  EXPECT_EQ(Probe({"manual"}), (QStringList{"3|three", "7|seven", "8|x", "9|y"}));
}

// A stored id of INT_MAX leaves no id after it: a new console takes the lowest free id, and it
// is still there at the next load.
TEST_F(SettingsTest, NewManualHostAfterTheLargestStoredId) {
  WriteAll(StoreFile("Vantro"), "[manual_hosts]\nsize=2\n1\\id=2147483647\n1\\host=last\n2\\id=0\n2\\host=first\n");
  {
    Settings s;
    // Id 0 is taken, so the free ones are handed out as 1 and then 2.
    EXPECT_EQ(s.SetManualHost(ManualHost(-1, "new", false, HostMAC())), 1);
    EXPECT_EQ(s.SetManualHost(ManualHost(-1, "newer", false, HostMAC())), 2);
  }
  EXPECT_EQ(Probe({"manual"}), (QStringList{"0|first", "1|new", "2|newer", "2147483647|last"}));
}

TEST_F(SettingsTest, HostOperationsSignalAsTheyShould) {
  Settings s;
  int registered = 0, hidden = 0, manual = 0;
  QObject::connect(&s, &Settings::RegisteredHostsUpdated, [&] { registered++; });
  QObject::connect(&s, &Settings::HiddenHostsUpdated, [&] { hidden++; });
  QObject::connect(&s, &Settings::ManualHostsUpdated, [&] { manual++; });
  EXPECT_EQ(s.SetManualHost(ManualHost(-1, "first", false, HostMAC())), 0);
  s.RemoveRegisteredHost(Mac("001122aabbcc"));
  s.RemoveHiddenHost(Mac("001122aabbcc"));
  // Removing an unknown manual host signals all the same, so with the one added above the count is
  // 2. The removals of unknown registered and hidden hosts stay silent.
  s.RemoveManualHost(42);
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(manual, 2);
  s.AddRegisteredHost(MakeHost("001122aabbcc", "Sala", 1000100, 1));
  s.RemoveRegisteredHost(Mac("001122aabbcc"));
  EXPECT_EQ(registered, 2);
  EXPECT_FALSE(s.HasRegisteredHost(Mac("001122aabbcc")));
  EXPECT_FALSE(s.HasRegisteredNickname("Sala"));
  s.AddHiddenHost(HiddenHost(Mac("001122aabbcc"), "Sala"));
  EXPECT_TRUE(s.IsHostHidden(Mac("001122aabbcc")));
  // The MAC is stored even though no such console is registered. It is looked up at each read, so
  // the result is an empty host now and "Sala" once that console is added, without setting the MAC
  // again.
  s.SetAutoConnectHost(Mac("001122aabbcc").GetBytes());
  EXPECT_EQ(s.GetAutoConnectHost().GetTarget(), 0);
  EXPECT_TRUE(s.GetAutoConnectHost().GetServerMAC().IsNull());
  s.AddRegisteredHost(MakeHost("001122aabbcc", "Sala", 1000100, 1));
  EXPECT_EQ(s.GetAutoConnectHost().GetServerNickname(), "Sala");
}

// Every form in which a secret could appear in a file.
QList<QByteArray> SecretForms() {
  const QByteArray key = QByteArray::fromHex(kKeyHex);
  // The first eight bytes are listed apart from the whole key to catch one that was written only
  // in part.
  return {kKeyHex, QByteArray(kKeyHex).toUpper(), key.toBase64(), key, key.left(8), QByteArray(kPin),
          QByteArray(kPin).toBase64(), "ap-secret-key"};
}

TEST_F(SettingsTest, SecretsNeverReachAFileInTheClear) {
  {
    // The object is destroyed before the files are read, so what it had to write is on disk.
    Settings s;
    s.AddRegisteredHost(MakeHost("001122aabbcc", "Sala", 1000100, 739164));
    s.ExportSettings(Root() + "/export.ini");
  }
  // Walks the whole test root, not just the two known files, so a leftover copy or temporary file
  // with a secret would be found too.
  QDirIterator it(Root(), QDir::Files, QDirIterator::Subdirectories);
  int files = 0;
  while (it.hasNext()) {
    const QString path = it.next();
    const QByteArray bytes = ReadAll(path);
    files++;
    for (const QByteArray &form : SecretForms()) EXPECT_FALSE(bytes.contains(form)) << path.toStdString();
  }
  // Keeps the test from passing on a scan that found hardly any files.
  EXPECT_GE(files, 3);
  // The secrets come back whole in another process, so they were sealed and not merely left out.
  // arg() fills both places marked %1, since the two keys are equal.
  EXPECT_EQ(Probe({"hosts"}), QStringList{QString("001122aabbcc|Sala|1000100|739164|%1|%1|ap-secret-key").arg(kKeyHex)});
}

TEST_F(SettingsTest, PlainLegacySecretsLoadAndAreSealedAtTheNextSave) {
  WriteAll(StoreFile("Vantro"),
           QByteArray("[registered_hosts]\nsize=1\n1\\server_mac=@ByteArray(\\0\\x11\\\"\\xaa\\xbb\\xcc)\n"
                      "1\\server_nickname=Sala\n1\\target=1000\n1\\console_pin=739164\n1\\ap_key=ap-secret-key\n"
                      "1\\rp_key=@ByteArray(") +
               "\\x8f\\x1e\\x2d\\x3c\\x4b\\x5a\\x69\\x78\\x87\\x96\\xa5\\xb4\\xc3\\xd2\\xe1\\xf0)\n");
  // The file has no rp_regist_key, which reads as 32 zeros; the plain rp_key is taken as it
  // stands.
  EXPECT_EQ(Probe({"hosts"}), QStringList{QString("001122aabbcc|Sala|1000|739164|%1|%2|ap-secret-key")
                                              .arg(QString(32, '0'), kKeyHex)});
  // Adding an unrelated console rewrites the stored hosts, and that seals the old entry as well.
  Probe({"addhost=0a0b0c0d0e0f,Other,1000,1,00"});
  const QByteArray bytes = ReadAll(StoreFile("Vantro"));
  for (const QByteArray &form : SecretForms()) EXPECT_FALSE(bytes.contains(form));
  EXPECT_TRUE(bytes.contains(ProtectedValue::kSealedPrefix));
  EXPECT_EQ(Probe({"hosts"}).value(0), QString("001122aabbcc|Sala|1000|739164|%1|%2|ap-secret-key")
                                           .arg(QString(32, '0'), kKeyHex));
}

// A settings file holding every secret in the clear: two console entries (the same MAC twice,
// so only the second is loaded) and both account tokens.
const QByteArray kPlainSecrets =
    QByteArray("[registered_hosts]\nsize=2\n") +
    "1\\server_mac=@ByteArray(\\0\\x11\\\"\\xaa\\xbb\\xcc)\n1\\server_nickname=Old\n1\\target=1000\n"
    "1\\console_pin=739164\n1\\ap_key=ap-secret-key\n"
    "2\\server_mac=@ByteArray(\\0\\x11\\\"\\xaa\\xbb\\xcc)\n2\\server_nickname=Sala\n2\\target=1000\n"
    "2\\console_pin=739164\n2\\ap_key=ap-secret-key\n"
    "2\\rp_key=@ByteArray(\\x8f\\x1e\\x2d\\x3c\\x4b\\x5a\\x69\\x78\\x87\\x96\\xa5\\xb4\\xc3\\xd2\\xe1\\xf0)\n"
    "2\\rp_regist_key=@ByteArray(\\x8f\\x1e\\x2d\\x3c\\x4b\\x5a\\x69\\x78\\x87\\x96\\xa5\\xb4\\xc3\\xd2\\xe1\\xf0)\n"
    "\n[settings]\nconsolenet_auth_token=auth-token-in-the-clear\nconsolenet_refresh_token=refresh-token-in-the-clear\n";

// Every secret field of a written settings file is sealed, and no secret shows in any form.
void ExpectAllSecretsSealed(const QString &path, const QByteArray &bytes) {
  SCOPED_TRACE(path.toStdString());
  QSettings file(path, QSettings::IniFormat);
  int secrets = 0;
  for (const QString &key : file.allKeys()) {
    // Takes the last part of the key, so "registered_hosts/2/ap_key" gives "ap_key" whatever the
    // entry's number.
    const QString field = key.section('/', -1);
    const bool secret = (key.startsWith("registered_hosts/") &&
                         (field == "ap_key" || field == "rp_regist_key" || field == "rp_key" || field == "console_pin")) ||
                        key == "settings/consolenet_auth_token" || key == "settings/consolenet_refresh_token";
    if (!secret) continue;
    ++secrets;
    EXPECT_TRUE(file.value(key).toString().startsWith(ProtectedValue::kSealedPrefix)) << key.toStdString();
  }
  // Eight is the full count for kPlainSecrets: two fields in entry 1, four in entry 2 and the two
  // tokens. Entry 1 loses to entry 2 at load, yet its secrets must be found sealed too.
  EXPECT_GE(secrets, 8);
  for (const QByteArray &form : SecretForms()) EXPECT_FALSE(bytes.contains(form)) << form.toStdString();
  // An INI file writes unprintable bytes as escapes, so a plain key would not appear there as raw
  // bytes. Its printable stretch 2d 3c 4b 5a 69 78 would, as "-<KZix". The other text is the
  // common end of both tokens.
  for (const QByteArray &text : {QByteArray("-<KZix"), QByteArray("token-in-the-clear")})
    EXPECT_FALSE(bytes.contains(text)) << text.toStdString();
}

TEST_F(SettingsTest, ImportOfAPlainFileLeavesOnlySealedSecrets) {
  WriteAll(Root() + "/plain.ini", kPlainSecrets);
  {
    Settings s;
    ASSERT_TRUE(s.ImportSettings(Root() + "/plain.ini"));
  }
  ExpectAllSecretsSealed(StoreFile("Vantro"), ReadAll(StoreFile("Vantro")));
  // Only "Sala" is listed, because the second entry replaces "Old" under the same MAC.
  EXPECT_EQ(Probe({"hosts"}), QStringList{QString("001122aabbcc|Sala|1000|739164|%1|%1|ap-secret-key").arg(kKeyHex)});
  Settings again;
  EXPECT_EQ(again.GetConsoleNetAuthToken(), "auth-token-in-the-clear");
  EXPECT_EQ(again.GetConsoleNetRefreshToken(), "refresh-token-in-the-clear");
}

TEST_F(SettingsTest, ExportFromAStoreWithPlainValuesWritesThemSealed) {
  WriteAll(StoreFile("Vantro"), kPlainSecrets);
  {
    Settings s;
    // Nothing was changed since the load, so no save has sealed the store yet and the export has
    // to do it on its own.
    s.ExportSettings(Root() + "/export.ini");
  }
  ExpectAllSecretsSealed(Root() + "/export.ini", ReadAll(Root() + "/export.ini"));
  // The export opens again for this user, every secret intact.
  {
    Settings s;
    ASSERT_TRUE(s.ImportSettings(Root() + "/export.ini"));
    EXPECT_EQ(s.GetConsoleNetAuthToken(), "auth-token-in-the-clear");
  }
  EXPECT_EQ(Probe({"hosts"}), QStringList{QString("001122aabbcc|Sala|1000|739164|%1|%1|ap-secret-key").arg(kKeyHex)});
}

TEST_F(SettingsTest, SecretsSealedUnderAnotherKeyReadAsAbsent) {
  { Settings s; s.AddRegisteredHost(MakeHost("001122aabbcc", "Sala", 1000100, 739164)); }
  const QString zero(32, '0');
  // The row expected when nothing can be unsealed: MAC, nickname and target remain, PIN and ap_key
  // are empty and both keys are zeros.
  const QString absent = QString("001122aabbcc|Sala|1000100||%1|%1|").arg(zero);
  // Another user's sealing key: a second data folder.
  QProcess p;
  QProcessEnvironment env = Env();
  // Only the data folder changes. The probe still reads the same stored hosts but does not find
  // the key they were sealed with.
  env.insert("XDG_DATA_HOME", Root() + "/other-data");
  p.setProcessEnvironment(env);
  p.start(VANTRO_SETTINGS_PROBE, {"hosts"});
  p.waitForFinished();
  EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), absent);
  // A damaged sealing-key file.
  const QString seal = QString::fromStdString(dirs.sealFile());
  QFile f(seal);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // Cuts the key file to ten bytes. The result must equal that of a foreign key, with the console
  // still listed.
  f.resize(10);
  f.close();
  EXPECT_EQ(Probe({"hosts"}), QStringList{absent});
}

TEST_F(SettingsTest, FailedSealingWritesEmptyFieldsAndKeepsTheRecordInMemory) {
  // A data folder below a plain file: the sealing key can be neither read nor made.
  WriteAll(Root() + "/blocker", "x");
  // Set before the Settings object exists and put back after the host is added, so the failure
  // falls on this one save.
  qputenv("XDG_DATA_HOME", (Root() + "/blocker/data").toUtf8());
  vtest::WarningLog warnings;
  Settings s;
  s.AddRegisteredHost(MakeHost("001122aabbcc", "Sala", 1000100, 739164));
  qputenv("XDG_DATA_HOME", Data().toUtf8());
  EXPECT_TRUE(warnings.Contains("Could not protect"));
  // The failed sealing costs only the stored copy; the running program can still use the console.
  EXPECT_EQ(s.FindRegisteredHost(Mac("001122aabbcc")).GetConsolePin(), "739164");
  const QByteArray bytes = ReadAll(StoreFile("Vantro"));
  for (const QByteArray &form : SecretForms()) EXPECT_FALSE(bytes.contains(form));
  // The field is present but empty, so the plain value was not written in its place.
  EXPECT_TRUE(bytes.contains("console_pin=\n"));
}

}  // namespace
