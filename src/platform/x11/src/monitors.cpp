/*
 * Lists the server's active RandR 1.5 monitors and finds one by its name atom. Both go through
 * ActiveMonitors, which checks for version 1.5 and fetches the monitor list, and PlaceOf, which
 * copies each entry's geometry. ListMonitors adds two names: a friendly name from the first
 * output's EDID, fetched with one round trip per monitor, and the device name from the monitor's
 * atom, whose lookups are all sent before any reply is read.
 */
#include "lomund/platform/x11/monitors.h"

#include <xcb/randr.h>

namespace lomund::platform::x11 {
namespace {

constexpr std::uint32_t kEdidLongs = 64;  // the base block and one extension

bool HasRandr15(Connection& connection) {
  if (!connection.Has(&xcb_randr_id)) return false;
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      connection.get(), xcb_randr_query_version(connection.get(), 1, 5), nullptr));
  // Any major version above 1 passes; with major 1 the minor must be at least 5.
  return version && (version->major_version > 1 || version->minor_version >= 5);
}

std::string OutputFriendlyName(Connection& connection, xcb_randr_output_t output) {
  const xcb_atom_t edid_atom = connection.Atom("EDID");
  Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      connection.get(),
      xcb_randr_get_output_property(connection.get(), output, edid_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, kEdidLongs, 0, 0),
      nullptr));
  // Format 0 means the output has no EDID property; data that is not 8-bit cannot be read as
  // bytes, so the name stays empty.
  if (!reply || reply->format != 8) return {};
  const std::uint8_t* data = xcb_randr_get_output_property_data(reply.get());
  return EdidMonitorName({data, static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get()))});
}

// The server's active monitors; null when RandR 1.5 is missing or the
// server does not answer.
Reply<xcb_randr_get_monitors_reply_t> ActiveMonitors(Connection& connection) {
  if (!HasRandr15(connection)) return Reply<xcb_randr_get_monitors_reply_t>(nullptr);
  return Reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors_reply(
      connection.get(), xcb_randr_get_monitors(connection.get(), connection.root(), 1), nullptr));
}

// A monitor's atom, place, size and primary mark, without its names.
MonitorFacts PlaceOf(const xcb_randr_monitor_info_t& info) {
  MonitorFacts m;
  m.name_atom = info.name;
  m.x = info.x;
  m.y = info.y;
  m.width = info.width;
  m.height = info.height;
  m.primary = info.primary != 0;
  return m;
}

}  // namespace

std::optional<std::vector<MonitorFacts>> ListMonitors(Connection& connection) {
  const Reply<xcb_randr_get_monitors_reply_t> reply = ActiveMonitors(connection);
  if (!reply) return std::nullopt;
  std::vector<MonitorFacts> monitors;
  std::vector<xcb_get_atom_name_cookie_t> names;
  // The atom-name requests are only sent in this loop; their replies are read in the second one,
  // so all of them share one wait.
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    MonitorFacts m = PlaceOf(*info);
    if (xcb_randr_monitor_info_outputs_length(info) > 0) {
      // A monitor with no outputs keeps an empty friendly name.
      m.friendly_name = OutputFriendlyName(connection, xcb_randr_monitor_info_outputs(info)[0]);
    }
    names.push_back(xcb_get_atom_name(connection.get(), info->name));
    monitors.push_back(std::move(m));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection.get(), names[i], nullptr));
    // A failed lookup leaves the device name empty, and the monitor is still listed.
    if (name) {
      monitors[i].device.assign(xcb_get_atom_name_name(name.get()),
                                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
  }
  return monitors;
}

std::optional<MonitorFacts> FindMonitor(Connection& connection, xcb_atom_t name_atom) {
  const Reply<xcb_randr_get_monitors_reply_t> reply = ActiveMonitors(connection);
  if (!reply) return std::nullopt;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    // Matched by name atom; the facts returned carry no names.
    if (it.data->name == name_atom) return PlaceOf(*it.data);
  }
  return std::nullopt;
}

}  // namespace lomund::platform::x11
