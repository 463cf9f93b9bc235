/*
 * Opens a fresh X connection only to probe it, answering false instead of throwing when no display
 * can be reached.
 */
#include "lomund/platform/x11/capture_support.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include "image_grabber.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

bool DisplaySupportsCapture() {
  try {
    Connection connection;
    xcb_connection_t* c = connection.get();
    if (!HasBgrxImages(connection) || !connection.Has(&xcb_composite_id) || !connection.Has(&xcb_xfixes_id) ||
        !connection.Has(&xcb_randr_id)) {
      return false;
    }
    Reply<xcb_composite_query_version_reply_t> composite(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    Reply<xcb_randr_query_version_reply_t> randr(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // A missing reply counts as unsupported. Composite needs at least 0.2 and RandR at least 1.5;
    // for example, RandR 1.4 gives major 1 and minor 4, so the result is false.
    return composite && (composite->major_version > 0 || composite->minor_version >= 2) && randr &&
           (randr->major_version > 1 || randr->minor_version >= 5);
  } catch (const X11Error&) {
    return false;
  }
}

}  // namespace lomund::platform::x11
