#pragma once

#include <string>
#include <vector>

// How the GUI answers one result word of a command: an optional log line, a
// page notification (type 1), a dialog, a row error on the command's row,
// and the few page effects a login word has. Catalogue entries are numbers
// of ui_text_table.h; -1 stands for none (an empty text where a text is due).
struct ResultWord {
  const char* word = nullptr;  // null: any word no other row names
  int log_level = 0;           // a logging level; 0 writes no line
  const char* log_line = "";
  bool log_word = false;  // the word follows the line
  int notification = -1;
  int dialog = 0;  // dialog type; 0 shows none
  int caption = -1;
  int header = -1;
  int text = -1;
  int row_header = -1;
  int row_text = -1;  // a row error when set
  int login_mode = -1;  // the login page's mode afterwards
  bool upgrade = false;     // a newer program is required
  bool edit_item = false;   // opens the row's editor afterwards
  bool driver_text = false;  // the dialog text tells which computer lacks the driver
};

using ResultWords = std::vector<ResultWord>;

// The row naming the word, else the table's last row (the one for any word).
const ResultWord& FindResultWord(const ResultWords& table, const std::string& word);

namespace result_words {
extern const ResultWords login;
extern const ResultWords connect;
extern const ResultWords add_invite;
extern const ResultWords disconnect;
extern const ResultWords computer_name;
extern const ResultWords connection_parameters;
extern const ResultWords forget_connection;
extern const ResultWords comport_name;
// Description, lock and disconnect time-out: a failure is only logged.
extern const ResultWords logged_error;
}  // namespace result_words
