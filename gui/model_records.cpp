/*
 * Builds the shared row key; node "n1" with an empty device id gives "n1|".
 */
#include "gui/model_records.h"

std::string RowKey(const std::string& node_id, const std::string& device_id) {
  return node_id + "|" + device_id;
}
