// The per-user data protection: round trips, the sealing key's file and modes, and blobs that
// must not open (tampered, another key, another user).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/protect.h"
#include "user_dirs.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

}  // namespace

TEST(Protect, RoundTripsAndKeepsItsKeyPrivate) {
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  std::string path;
  ASSERT_EQ(platform::sealing_key_path(&path), 0);
  EXPECT_EQ(path, dirs.sealFile());
  for (size_t n : {0u, 1u, 32u, 4067u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> plain = Bytes(n, 3), blob, back;
    ASSERT_EQ(platform::protect(plain.data(), plain.size(), &blob), 0);
    EXPECT_EQ(blob.size(), n + platform::kProtectOverhead);
    EXPECT_EQ(blob[0], platform::kProtectVersion);
    ASSERT_EQ(platform::unprotect(blob.data(), blob.size(), &back), 0);
    EXPECT_EQ(back, plain);
  }
  EXPECT_EQ(vtest::ModeOf(dirs.sealFile()), 0600);
  EXPECT_EQ(vtest::ModeOf(dirs.data() + "/Vantro/Protect"), 0700);
  EXPECT_EQ(vtest::ReadFile(dirs.sealFile()).size(), 32u);
  EXPECT_EQ(vtest::ModeOf(dirs.cache()), -1) << "nothing goes under the cache folder";

  // The same key serves every call; two seals of the same bytes still differ (fresh nonces).
  std::vector<uint8_t> plain = Bytes(32, 9), a, b;
  ASSERT_EQ(platform::protect(plain.data(), plain.size(), &a), 0);
  ASSERT_EQ(platform::protect(plain.data(), plain.size(), &b), 0);
  EXPECT_NE(a, b);
}

TEST(Protect, RefusesBlobsThatDoNotOpen) {
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  std::vector<uint8_t> plain = Bytes(32, 1), blob, out;
  ASSERT_EQ(platform::protect(plain.data(), plain.size(), &blob), 0);
  struct Case {
    const char *name;
    std::vector<uint8_t> blob;
  };
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> b = blob;
    b[at] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than its overhead", std::vector<uint8_t>(blob.begin(), blob.begin() + 28)},
      {"version 2", [&] { auto b = blob; b[0] = 2; return b; }()},
      {"nonce bit", flipped(1)},
      {"sealed byte", flipped(1 + platform::kProtectNonceBytes)},
      {"tag bit", flipped(blob.size() - 1)},
      {"one byte cut", std::vector<uint8_t>(blob.begin(), blob.end() - 1)},
      {"one byte added", [&] { auto b = blob; b.push_back(0); return b; }()},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    out = {7};
    EXPECT_EQ(platform::unprotect(tc.blob.data(), tc.blob.size(), &out), EBADMSG);
    EXPECT_EQ(out, std::vector<uint8_t>{7}) << "nothing handed out";
  }

  // Another sealing key: the same blob no longer opens.
  vtest::WriteFile(dirs.sealFile(), Bytes(32, 200));
  EXPECT_EQ(platform::unprotect(blob.data(), blob.size(), &out), EBADMSG);
  // A damaged key file is reported, and never replaced by a new key.
  vtest::WriteFile(dirs.sealFile(), Bytes(31, 200));
  EXPECT_EQ(platform::unprotect(blob.data(), blob.size(), &out), EKEYREJECTED);
  EXPECT_EQ(platform::protect(plain.data(), plain.size(), &out), EKEYREJECTED);
  EXPECT_EQ(vtest::ReadFile(dirs.sealFile()).size(), 31u);
  // No key at all: unprotect does not make one.
  unlink(dirs.sealFile().c_str());
  EXPECT_EQ(platform::unprotect(blob.data(), blob.size(), &out), ENOKEY);
  EXPECT_EQ(vtest::ModeOf(dirs.sealFile()), -1);
}

// A blob sealed by another user does not open for us, even with a copy of that user's key.
TEST(Protect, AnotherUsersBlobDoesNotOpen) {
  VTEST_REQUIRE_ROOT();
  vtest::UserDirs dirs;
  ASSERT_TRUE(dirs.ok());
  const uid_t other = 65534;
  std::string other_data = dirs.root() + "/other-data";
  ASSERT_EQ(mkdir(other_data.c_str(), 0700), 0);
  ASSERT_EQ(chown(other_data.c_str(), other, other), 0);
  ASSERT_EQ(chmod(dirs.root().c_str(), 0711), 0);  // the other user may pass through
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    setenv("XDG_DATA_HOME", other_data.c_str(), 1);
    if (setgid(other) != 0 || setuid(other) != 0) _exit(2);
    std::vector<uint8_t> plain = Bytes(32, 5), blob;
    if (platform::protect(plain.data(), plain.size(), &blob) != 0) _exit(3);
    if (write(fds[1], blob.data(), blob.size()) != static_cast<ssize_t>(blob.size())) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::vector<uint8_t> blob(256);
  ssize_t n = read(fds[0], blob.data(), blob.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_GT(n, 0);
  blob.resize(static_cast<size_t>(n));

  std::vector<uint8_t> out;
  std::vector<uint8_t> own = Bytes(1, 1);
  ASSERT_EQ(platform::protect(own.data(), own.size(), &out), 0);  // our own key
  EXPECT_EQ(platform::unprotect(blob.data(), blob.size(), &out), EBADMSG);
  // Even the other user's key, copied into our folder, does not open it for us.
  vtest::WriteFile(dirs.sealFile(), vtest::ReadFile(other_data + "/Vantro/Protect/user-seal-v1.key"));
  EXPECT_EQ(platform::unprotect(blob.data(), blob.size(), &out), EBADMSG);
  EXPECT_EQ(vtest::ModeOf(other_data + "/Vantro/Protect/user-seal-v1.key"), 0600);
}
