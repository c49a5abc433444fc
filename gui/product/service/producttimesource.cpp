// The system time source: Qt timers and the process's clocks (GUI thread).
#include "producttimesource.h"

#include <QTimer>

#include <limits>

#include "productsessiondeadline.h"

namespace {

class SystemTimeSource final : public ProductTimeSource {
 public:
  qint64 steadyMilliseconds() const override { return ProductSessionDeadline::steadyNowMilliseconds(); }
  QDateTime utcNow() const override { return QDateTime::currentDateTimeUtc(); }
  void singleShot(qint64 milliseconds, QObject *context, std::function<void()> callback) override {
    const qint64 capped = qBound(qint64(0), milliseconds, qint64(std::numeric_limits<int>::max()));
    QTimer::singleShot(int(capped), context, std::move(callback));
  }
};

}  // namespace

ProductTimeSource *ProductTimeSource::system() {
  static SystemTimeSource source;
  return &source;
}
