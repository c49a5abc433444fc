// The protected peer key store: first and second run, modes, damaged files that must stay as
// they are, the non-replacing publication, and processes that prepare at the same time.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/protect.h"
#include "session/peerkey.h"
#include "user_dirs.h"

using namespace transport::session;

namespace {

std::vector<uint8_t> Protected(size_t plain_len) {
  std::vector<uint8_t> plain(plain_len, 0x42), blob;
  EXPECT_EQ(platform::protect(plain.data(), plain.size(), &blob), 0);
  return blob;
}

struct timespec MTime(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

bool SameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

TEST(PeerKey, FirstAndSecondRun) {
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  PeerKey first;
  ASSERT_TRUE(preparePeerKey(&first).ok());
  EXPECT_EQ(first.PublicText().size(), 44u);
  EXPECT_EQ(vtest::ModeOf(dirs.cache() + "/Vantro"), 0700);
  EXPECT_EQ(vtest::ModeOf(dirs.keyFolder()), 0700);
  EXPECT_EQ(vtest::ModeOf(dirs.keyFile()), 0600);
  EXPECT_TRUE(dirs.Temporaries().empty());

  // The file holds only the protected blob: the private key appears nowhere in it.
  std::vector<uint8_t> stored = vtest::ReadFile(dirs.keyFile());
  ASSERT_EQ(stored.size(), 32 + platform::kProtectOverhead);
  EXPECT_EQ(std::search(stored.begin(), stored.end(), first.private_key.begin(), first.private_key.end()),
            stored.end());

  // The public key is the X25519 one of the private key.
  EVP_PKEY *k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, first.private_key.data(), 32);
  ASSERT_NE(k, nullptr);
  uint8_t pub[32];
  size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &len), 1);
  EVP_PKEY_free(k);
  EXPECT_TRUE(std::equal(pub, pub + 32, first.public_key.begin()));

  timespec before = MTime(dirs.keyFile());
  PeerKey second;
  ASSERT_TRUE(preparePeerKey(&second).ok());
  EXPECT_EQ(second.PublicText(), first.PublicText());
  EXPECT_EQ(second.private_key, first.private_key);
  EXPECT_EQ(vtest::ReadFile(dirs.keyFile()), stored);
  EXPECT_TRUE(SameTime(MTime(dirs.keyFile()), before));
  EXPECT_TRUE(dirs.Temporaries().empty());
}

TEST(PeerKey, UnusableFilesFailAndStayAsTheyAre) {
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  struct Case {
    const char *name;
    std::vector<uint8_t> content;
    bool invalid_text;  // fails with kErrInvalidPeerKey (else with the unprotect error)
  };
  const Case cases[] = {
      {"0 bytes", {}, true},
      {"4 097 bytes, refused before unprotecting", std::vector<uint8_t>(4097, 0x01), true},
      {"4 097-byte valid blob", Protected(4097 - platform::kProtectOverhead), true},
      {"4 096 bytes are unprotected (and fail)", std::vector<uint8_t>(4096, 0x01), false},
      {"not unprotectable", std::vector<uint8_t>(60, 0x01), false},
      {"31-byte key", Protected(31), true},
      {"33-byte key", Protected(33), true},
      {"4 096-byte valid blob, not a key", Protected(4096 - platform::kProtectOverhead), true},
  };
  ASSERT_EQ(platform::make_dirs(dirs.keyFolder(), 0700), 0);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    vtest::WriteFile(dirs.keyFile(), tc.content);
    for (int run = 0; run < 2; ++run) {  // every prepare fails alike; nothing repairs the file
      PeerKey key;
      transport::Status st = preparePeerKey(&key);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.Is(kErrInvalidPeerKey), tc.invalid_text) << st.error;
      EXPECT_EQ(vtest::ReadFile(dirs.keyFile()), tc.content);
      EXPECT_TRUE(dirs.Temporaries().empty());
    }
  }

  // A file that cannot be opened is not replaced either.
  vtest::WriteFile(dirs.keyFile(), Protected(32));
  ASSERT_EQ(chmod(dirs.keyFile().c_str(), 0), 0);
  if (geteuid() != 0) {
    PeerKey key;
    EXPECT_FALSE(preparePeerKey(&key).ok());
  }
  // A blob sealed under another sealing key does not open.
  ASSERT_EQ(chmod(dirs.keyFile().c_str(), 0600), 0);
  unlink(dirs.sealFile().c_str());
  PeerKey key;
  EXPECT_FALSE(preparePeerKey(&key).ok());
  EXPECT_EQ(vtest::ModeOf(dirs.sealFile()), -1) << "reading makes no sealing key";
}

TEST(PeerKey, PublishNeverReplaces) {
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  ASSERT_EQ(platform::make_dirs(dirs.keyFolder(), 0700), 0);
  PeerKey a, b, back;
  ASSERT_TRUE(PeerKey::Generate(&a).ok());
  ASSERT_TRUE(PeerKey::Generate(&b).ok());
  ASSERT_NE(a.PublicText(), b.PublicText());
  int err = -1;
  ASSERT_TRUE(publishPeerKey(dirs.keyFile(), a, &err).ok());
  EXPECT_EQ(err, 0);
  std::vector<uint8_t> stored = vtest::ReadFile(dirs.keyFile());
  transport::Status st = publishPeerKey(dirs.keyFile(), b, &err);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(err, EEXIST) << st.error;
  EXPECT_EQ(vtest::ReadFile(dirs.keyFile()), stored);
  EXPECT_TRUE(dirs.Temporaries().empty());
  ASSERT_TRUE(readPeerKey(dirs.keyFile(), &back).ok());
  EXPECT_EQ(back.PublicText(), a.PublicText());

  // A folder that does not exist: the temporary file cannot be made.
  EXPECT_FALSE(publishPeerKey(dirs.root() + "/absent/peer-v1.dpapi", a, &err).ok());
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(readPeerKey(dirs.root() + "/absent/peer-v1.dpapi", &back, &err).ok());
  EXPECT_EQ(err, ENOENT);
}

TEST(PeerKey, MovedFromKeysAreWiped) {
  PeerKey a;
  ASSERT_TRUE(PeerKey::Generate(&a).ok());
  std::string text = a.PublicText();
  PeerKey b(std::move(a));
  EXPECT_EQ(b.PublicText(), text);
  EXPECT_EQ(a.private_key, (std::array<uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
  b.Wipe();
  EXPECT_EQ(b.private_key, (std::array<uint8_t, 32>{}));
  uint8_t bytes[33] = {};
  EXPECT_EQ(PeerKey::FromPrivate(bytes, 31, &b).code, kErrInvalidPeerKey.code);
  EXPECT_EQ(PeerKey::FromPrivate(bytes, 33, &b).code, kErrInvalidPeerKey.code);
}

// Processes that start together: every one answers the same key, one file, no temporaries.
TEST(PeerKey, ProcessesPreparingAtOnceShareOneKey) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    vtest::UserDirs dirs;  // fresh: neither the key file nor the sealing key exists yet
    ASSERT_TRUE(dirs.ok());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    std::vector<int> outs;
    for (int p = 0; p < kProcesses; ++p) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        close(out[0]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(2);  // released when the parent closes its end
        PeerKey key;
        if (!preparePeerKey(&key).ok()) _exit(3);
        std::string text = key.PublicText();
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
      }
      close(out[1]);
      pids.push_back(pid);
      outs.push_back(out[0]);
    }
    close(go[0]);
    close(go[1]);  // all start now
    std::vector<std::string> keys;
    for (int p = 0; p < kProcesses; ++p) {
      char buf[64];
      ssize_t n = read(outs[p], buf, sizeof buf);
      close(outs[p]);
      int status = 0;
      ASSERT_EQ(waitpid(pids[p], &status, 0), pids[p]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      keys.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    for (const std::string &k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(keys[0].size(), 44u);
    EXPECT_TRUE(dirs.Temporaries().empty());
    PeerKey stored;
    ASSERT_TRUE(readPeerKey(dirs.keyFile(), &stored).ok());
    EXPECT_EQ(stored.PublicText(), keys[0]);
  }
}

// A FIFO or a symbolic link at the key's path is refused at once as a key that cannot be read,
// and left as it is: a FIFO would otherwise block the request manager for ever.
TEST(PeerKey, AFifoOrALinkAtThePathIsRefusedAtOnce) {
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  ASSERT_EQ(platform::make_dirs(dirs.keyFolder(), 0700), 0);
  ASSERT_EQ(mkfifo(dirs.keyFile().c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [] {
    PeerKey key;
    return preparePeerKey(&key).ok();
  });
  if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // Free the blocked reader before failing.
    int fd = open(dirs.keyFile().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    ADD_FAILURE() << "prepare blocked on a FIFO";
  }
  EXPECT_FALSE(done.get());
  struct stat st {};
  ASSERT_EQ(lstat(dirs.keyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link to a valid key file elsewhere is not followed.
  ASSERT_EQ(unlink(dirs.keyFile().c_str()), 0);
  PeerKey made;
  ASSERT_TRUE(preparePeerKey(&made).ok());
  const std::string elsewhere = dirs.keyFolder() + "/elsewhere";
  ASSERT_EQ(rename(dirs.keyFile().c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), dirs.keyFile().c_str()), 0);
  PeerKey key;
  EXPECT_FALSE(preparePeerKey(&key).ok());
  ASSERT_EQ(lstat(dirs.keyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(dirs.Temporaries().empty());
}
