// Qt Quick Test runner for the interface's QML tests (tst_*.qml beside this file).
#include <QtQuickTest>

QUICK_TEST_MAIN(vantro_interface)
