// The update component's message to the user: a warning box without parent titled
// "Atualizacao Vantro" with one Ok button, or, where a caller hands one in, a sink that takes
// the text instead (tests). GUI thread; the box runs a nested event loop until confirmed.
#pragma once
#include <QString>
#include <functional>

using ProductUpdateMessageSink = std::function<void(const QString &)>;

// Shows text through sink, or in the warning box when sink is empty.
void ShowProductUpdateMessage(const ProductUpdateMessageSink &sink, const QString &text);
