# Sources compiled alone, outside their library's unity batches: each holds a
# file-local name (a helper, a constant) that another source of the same
# library, or a header another source includes, also defines, and in one batch the two would clash or, worse,
# overload each other. A source whose local names clash with another's joins
# this list (or renames them).
set(CORVANE_UNITY_ALONE
  cli/option_parser.cpp
  control/dll_model.cpp
  control/login_fsm.cpp
  control/notification_handlers.cpp
  control/proxy_settings.cpp
  core/settings_user.cpp
  core/syslog_writer.cpp
  net/ssl_socket.cpp
  net/tcp_connector.cpp
  peers/device_connector_handshake.cpp
  peers/node_handshake.cpp
  peers/nodes_manager.cpp
  peers/port_mapper.cpp
  peers/udt_transport.cpp
  peers/upnp_http.cpp
  peers/upnp_xml.cpp
  service/device_records.cpp
  service/master_commands_orders.cpp
  service/node_endpoints.cpp
  service/session_accounts.cpp
  service/session_chat.cpp
  service/session_connections.cpp
  service/session_control_commands.cpp
  service/session_orders.cpp
  usb/devices/notifications.cpp
  usb/devices/transport_timings.cpp
  usb/devices/udev_libudev.cpp
  usb/engine/client/client_replies.cpp
  usb/engine/client/client_urbs.cpp
  usb/engine/core/wunp.cpp
  usb/engine/server/control_urbs_hub.cpp
  usb/engine/server/linux_server_urbs.cpp
  usb/engine/server/pending_urbs.cpp
  usb/engine/server/read_ahead.cpp
  usb/engine/server/select_config.cpp
  usb/engine/usbfs/pnp_info.cpp
  usb/engine/usbfs/urb_split.cpp
  usb/engine/usbfs/usb_device_proxy.cpp
  usb/engine/usbfs/usbfs_kernel.cpp
  usb/engine/usbfs/usbfs_paths.cpp
  usb/engine/vhci/device_thread.cpp
  usb/engine/vhci/vhci.cpp
  usb/engine/vhci/vhci_records.cpp
  usb/engine/vhci/vhci_text.cpp
)
