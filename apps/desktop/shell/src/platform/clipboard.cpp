#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

#include "platform/main_thread.hpp"
#include "rt/channel.hpp"

namespace korvexa::shell::platform {

boost::asio::awaitable<Result<>> copy_to_clipboard(std::string text) {
  auto [tx, rx] = rt::unbounded_channel<bool>();
  post_main([text = std::move(text), tx = std::move(tx)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Kept for other programs once this one ends, where a manager offers it.
    gtk_clipboard_store(clipboard);
    tx.try_send(true);
  });
  if (!co_await rx.recv()) co_return fail("clipboard: closed");
  co_return Result<>{};
}

}  // namespace korvexa::shell::platform
