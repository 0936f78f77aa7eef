# The built-in USB vendor table, generated from the system's usb.ids (Debian
# package usb.ids) when the library is built.
set(CORVANE_USB_IDS /usr/share/misc/usb.ids CACHE FILEPATH
    "usb.ids file whose vendor list becomes the built-in vendor table")
set(_vendor_input "")
if(EXISTS "${CORVANE_USB_IDS}")
  set(_vendor_input "${CORVANE_USB_IDS}")
else()
  message(WARNING "usb.ids not found at '${CORVANE_USB_IDS}': the USB vendor table stays empty "
                  "(install the usb.ids package or set CORVANE_USB_IDS)")
endif()

add_executable(corvane_vendor_table
  ${CMAKE_CURRENT_LIST_DIR}/vendor_table/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_ids_parser.cpp)
target_include_directories(corvane_vendor_table PRIVATE ${PROJECT_SOURCE_DIR})

set(_vendor_table ${CMAKE_CURRENT_BINARY_DIR}/usb_vendor_table.cpp)
add_custom_command(
  OUTPUT ${_vendor_table}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:corvane_vendor_table> "${_vendor_input}" ${_vendor_table}
  DEPENDS corvane_vendor_table ${_vendor_input}
  COMMENT "Generating the USB vendor table"
  VERBATIM)
target_sources(corvane_usb_devices PRIVATE ${_vendor_table})
