// The product shell: the main window with its backend, the updater and its interface, the
// portal and the title-bar controls, wired together for one run of the event loop. Its objects
// are made in a fixed order and go in the reverse order when the loop returns. GUI thread.
#pragma once

class QApplication;
class ProductInstanceBroker;
class Settings;
struct ProductSessionRequest;

// Runs the shell's event loop and returns its result; launch starts request on the loop's first
// turn; broker may be null.
int RunProduct(QApplication &app, Settings *settings, const ProductSessionRequest &request, bool launch,
               ProductInstanceBroker *broker);
