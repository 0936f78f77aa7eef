// corvane: the desktop GUI over the client control library.
#include "gui/gui_main.h"

int main(int argc, char** argv) { return corvane::gui::Main(argc, argv); }
