// The last-moment swap over inotify; its own thread.
#include "last_moment_swap.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace vtest {
namespace {

constexpr int kPollMs = 50;
// The limit counts loop passes in watch(), not clock time: 180000 / 50 = 3600 passes, and a pass
// that an event ends early still counts as 50 ms.
constexpr int kWatchLimitMs = 180000;

}  // namespace

LastMomentSwap::LastMomentSwap(const Trigger &trigger, std::function<QString()> target, const QString &replacement,
                               How how)
    : trigger_(trigger), target_(std::move(target)), prepared_(replacement + ".prepared") {
  // Neither copy() nor link() overwrites an existing file, so one left by an earlier run would
  // make the preparation fail.
  QFile::remove(prepared_);
  const bool made = how == How::rename ? QFile::copy(replacement, prepared_) &&
                                             QFile::setPermissions(prepared_, QFile::permissions(replacement))
                                       : QFile::link(replacement, prepared_);
  // Opens are watched too: the kernel merges an event into an identical one still queued, so
  // two closes in a row would count once.
  const int fd = made ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  const int wd =
      fd < 0 ? -1 : inotify_add_watch(fd, QFile::encodeName(trigger.watched).constData(), trigger.mask | IN_OPEN);
  if (wd < 0) {
    std::fprintf(stderr, "cannot watch %s\n", qPrintable(trigger.watched));
    if (fd >= 0) close(fd);
    return;
  }
  // From here the thread owns fd, and watch() closes it. thread_ is the last member declared, so
  // both flags exist before the thread reads them.
  thread_ = std::thread([this, fd, wd] { watch(fd, wd); });
}

LastMomentSwap::~LastMomentSwap() {
  // watch() sees the flag after at most about one poll. The join must follow, because destroying a
  // joinable std::thread ends the process.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void LastMomentSwap::watch(int fd, int wd) {
  int seen = 0;
  alignas(inotify_event) char buffer[8192];
  for (int waited = 0; !stop_ && !swapped_ && waited < kWatchLimitMs; waited += kPollMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      // Records vary in length: the header, then len bytes of padded name.
      at += ssize_t(sizeof(inotify_event) + event->len);
      const bool named = trigger_.name.isEmpty() || (event->len && QFile::decodeName(event->name) == trigger_.name);
      // The mask test drops the opens that were added to the watch. The increment comes last, so
      // only matching events count: with count 2, the first makes seen 1 and the second swaps.
      if (event->wd == wd && (event->mask & trigger_.mask) && named && ++seen == trigger_.count) {
        swap();
        break;
      }
    }
  }
  close(fd);
}

// Runs on the watch thread, and so does target_(). An empty target or a failed rename leaves
// swapped_ false, and it is not tried again because seen has reached count.
void LastMomentSwap::swap() {
  const QString target = target_();
  if (!target.isEmpty() &&
      ::rename(QFile::encodeName(prepared_).constData(), QFile::encodeName(target).constData()) == 0) {
    swapped_ = true;
  }
}

}  // namespace vtest
