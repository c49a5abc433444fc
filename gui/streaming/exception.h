// The exceptions of the stream session's object layer: a text kept in the local 8-bit encoding.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

class Exception : public std::exception {
 public:
  explicit Exception(const QString &msg) : msg_(msg.toLocal8Bit()) {}
  ~Exception() override = default;
  const char *what() const noexcept override { return msg_.constData(); }

 private:
  QByteArray msg_;
};

// Every refusal of a stream session's construction or start.
class VexlinException : public Exception {
 public:
  using Exception::Exception;
};
