// Every key, command word, error word and enumerated value that corvane's
// protocols put on the wire, as named constants grouped by protocol.
// Header-only and standard-library-only, so that any library can include it
// without linking corvane_protocol.
#pragma once

#include "protocol/vocabulary_chat.h"
#include "protocol/vocabulary_daemon.h"
#include "protocol/vocabulary_https.h"
#include "protocol/vocabulary_json.h"
#include "protocol/vocabulary_node.h"
