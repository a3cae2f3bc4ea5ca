#include "app/startup/BlockedCloseFilter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace tkmt {

namespace {

// Atoms are the X server's, the same for every client: a short connection of our own
// learns them, as Qt keeps its connection to itself.
uint32_t internAtom(xcb_connection_t* connection, const std::string& name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return 0;
  const uint32_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

BlockedCloseFilter::BlockedCloseFilter(QWidget* window, std::function<bool()> takesClose)
    : QObject(window), window_(window), takesClose_(std::move(takesClose)) {
  if (QGuiApplication::platformName() != "xcb") return;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (!xcb_connection_has_error(connection)) {
    protocolsAtom_ = internAtom(connection, "WM_PROTOCOLS");
    deleteWindowAtom_ = internAtom(connection, "WM_DELETE_WINDOW");
  }
  xcb_disconnect(connection);
  if (protocolsAtom_ != 0 && deleteWindowAtom_ != 0) QCoreApplication::instance()->installNativeEventFilter(this);
}

BlockedCloseFilter::~BlockedCloseFilter() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool BlockedCloseFilter::isBlocked() const {
  const QWindow* modal = QGuiApplication::modalWindow();
  return modal && modal != window_->windowHandle();
}

bool BlockedCloseFilter::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & ~0x80) != XCB_CLIENT_MESSAGE) return false;
  const auto* client = static_cast<const xcb_client_message_event_t*>(message);
  if (client->format != 32 || client->type != protocolsAtom_ || client->data.data32[0] != deleteWindowAtom_) return false;
  if (client->window != window_->internalWinId() || !isBlocked() || !takesClose_()) return false;
  QTimer::singleShot(0, window_, [window = window_] { window->close(); });
  return true;
}

}  // namespace tkmt
