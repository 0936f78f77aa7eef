#pragma once

// The daemon's view of an account session; the class is shared with the
// session's components.
#include "peers/session.h"
