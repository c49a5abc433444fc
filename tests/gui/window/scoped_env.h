// Sets or unsets environment variables for one scope and puts the old values back after it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// Each change first records the variable's present state, and the destructor undoes the records
// from newest to oldest, so a variable changed twice still ends at the value it had before the
// first change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) {
      if (it->set)
        qputenv(it->name.constData(), it->value);
      else
        qunsetenv(it->name.constData());
    }
  }

  void set(const char *name, const QByteArray &value) {
    remember(name);
    qputenv(name, value);
  }
  void unset(const char *name) {
    remember(name);
    qunsetenv(name);
  }

 private:
  struct Saved {
    QByteArray name;
    // Tells an unset variable from an empty one; qgetenv returns an empty array for both.
    bool set;
    QByteArray value;
  };
  void remember(const char *name) { saved_.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)}); }

  QList<Saved> saved_;
};
