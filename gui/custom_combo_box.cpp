#include "gui/custom_combo_box.h"
