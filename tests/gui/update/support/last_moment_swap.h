// A file replaced at the last moment: when a watched file or folder sees its count-th inotify
// event of a kind, another file is renamed over the target, or a symbolic link to it put in its
// place. Stands for another local program that swaps a file the update system has just checked
// and is about to run. The watch runs on a thread of its own, bounded in time.
#pragma once
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace vtest {

class LastMomentSwap {
 public:
  enum class How { rename, symlink };
  struct Trigger {
    QString watched;     // a file or a folder
    QString name;        // in a folder: the entry whose events count (empty: any)
    uint32_t mask = 0;   // inotify events that count
    int count = 1;       // the swap follows this many of them
  };

  // target() names the file to replace at the moment of the swap. The copy of replacement
  // (How::rename), or a symbolic link to it (How::symlink), is made beside replacement at once,
  // so the swap itself is one rename (the target must be on the same file system).
  LastMomentSwap(const Trigger &trigger, std::function<QString()> target, const QString &replacement, How how);
  ~LastMomentSwap();
  LastMomentSwap(const LastMomentSwap &) = delete;
  LastMomentSwap &operator=(const LastMomentSwap &) = delete;

  bool swapped() const { return swapped_; }

 private:
  void watch(int fd, int wd);
  void swap();

  Trigger trigger_;
  std::function<QString()> target_;
  QString prepared_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

}  // namespace vtest
