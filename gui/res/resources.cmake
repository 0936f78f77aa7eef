# The GUI's images are painted at build time by a small Qt program and
# compiled in with the built-in terms text; every image is ":/res/<name>".
# The resources are an object of their own that every program linking
# corvane_gui takes in whole, since nothing calls into it by name and a
# static archive would leave it out.
add_executable(corvane_images ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(corvane_images PRIVATE Qt6::Gui)

set(corvane_images_dir ${CMAKE_CURRENT_BINARY_DIR}/images)
set(corvane_license ${PROJECT_SOURCE_DIR}/gui/doc/license.html)
add_custom_command(
  OUTPUT ${corvane_images_dir}/corvane_images.qrc
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1
          ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:corvane_images> ${corvane_images_dir} ${corvane_license}
  DEPENDS corvane_images ${corvane_license}
  COMMENT "Painting the GUI's images"
  VERBATIM)
add_custom_command(
  OUTPUT ${corvane_images_dir}/qrc_corvane_images.cpp
  COMMAND Qt6::rcc --name corvane_images --output ${corvane_images_dir}/qrc_corvane_images.cpp
          ${corvane_images_dir}/corvane_images.qrc
  DEPENDS ${corvane_images_dir}/corvane_images.qrc
  VERBATIM)
add_library(corvane_gui_resources OBJECT ${corvane_images_dir}/qrc_corvane_images.cpp)
target_link_libraries(corvane_gui_resources PRIVATE Qt6::Core)
target_sources(corvane_gui INTERFACE $<TARGET_OBJECTS:corvane_gui_resources>)
