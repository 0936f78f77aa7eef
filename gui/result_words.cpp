/*
 * Maps the result word of a command to the GUI's reaction, with one table per kind of command.
 * FindResultWord picks the row; the tables only hold data, and acting on a row is left to the
 * caller. Each table ends with a row that has no word and catches whatever the rows above do not
 * name. Fields a row leaves out keep the defaults of ResultWord, so a row with just a word asks
 * for no log line, message or page effect. The tables are filled during static initialisation, so
 * static initialisers in other source files must not look words up in them.
 */
#include "gui/result_words.h"

#include "core/logging.h"
#include "gui/ui_text.h"

using corvane::Core::Logging::kDebug;
using corvane::Core::Logging::kInfo;

// Compares row by row, exactly and with regard to case, and the first match wins. The table must
// not be empty, since back() of an empty vector is undefined. The result refers into the table and
// is valid as long as the table is: for "name_exist" in computer_name it is the second row, for an
// unlisted word the third.
const ResultWord& FindResultWord(const ResultWords& table, const std::string& word) {
  // The null check has to come first, because comparing a std::string with a null pointer is
  // undefined. It also passes over the catch-all row, which is reached through back() instead.
  for (const ResultWord& row : table)
    if (row.word != nullptr && word == row.word) return row;
  return table.back();
}

namespace result_words {

// The answer of the account server's "add node" request.
#define ADD_NODE "https: `add node` response: "

// There is no row for "OK" here, unlike in the other tables: looked up, it would get the last
// row's operation error. The words differ in case, and a row must spell its word exactly as it
// arrives. "unsupported_protocol" and "WRONG_VERSION" set only the upgrade flag and bring no
// message of their own. The last row logs the word itself, so an unlisted "abc" gives "login node
// operation error: abc".
const ResultWords login = {
    {.word = "NODE_EXISTS", .log_level = kDebug,
     .log_line = ADD_NODE "node exists and we were unable to delete it",
     .notification = IDS_ERROR_NODE_EXISTS},
    {.word = "NOT_REGISTERED", .log_level = kDebug, .log_line = ADD_NODE "not registered",
     .notification = IDS_ERROR_USER_NOT_REGISTERED},
    {.word = "WRONG_PASSWORD", .log_level = kDebug, .log_line = ADD_NODE "password?",
     .notification = IDS_ERROR_WRONG_PASSWORD, .login_mode = 3},
    {.word = "CONFIRM_REQUIRED", .log_level = kDebug,
     .log_line = ADD_NODE "user not confirmed - something wrong",
     .notification = IDS_ERROR_USER_NOT_CONFIRMED},
    {.word = "PERMISSION_DENIED", .log_level = kDebug, .log_line = ADD_NODE "permission denied",
     .notification = IDS_ERROR_LOGIN_FAILED, .dialog = 3, .caption = IDS_ERROR_TITLE,
     .header = IDS_ERROR_LOGIN_FAILED_HEADER, .text = IDS_ERROR_LOGIN_FAILED_BANNED_MESSAGE},
    {.word = "bad_certificate", .notification = IDS_ERROR_LOGIN_BAD_CERTIFICATE},
    {.word = "wrong_local_time", .notification = IDS_ERROR_LOGIN_BAD_LOCAL_TIME},
    {.word = "http_connection_error", .log_level = kDebug, .log_line = "https connection error",
     .notification = IDS_ERROR_HTTPS_CONNECTION_FAILED},
    {.word = "unsupported_protocol", .upgrade = true},
    {.word = "WRONG_VERSION", .upgrade = true},
    {.word = "KEY_UNKNOWN", .log_level = kInfo, .log_line = ADD_NODE "token unknown",
     .notification = IDS_TOKEN_ERROR_INVALID},
    {.word = "KEY_REVOKED", .log_level = kInfo, .log_line = ADD_NODE "token revoked",
     .notification = IDS_TOKEN_ERROR_INVALID},
    {.word = "KEY_DISABLED", .log_level = kInfo, .log_line = ADD_NODE "token disabled",
     .notification = IDS_TOKEN_ERROR_DISABLED},
    {.word = "KEY_USED", .log_level = kInfo, .log_line = ADD_NODE "token was used",
     .notification = IDS_TOKEN_ERROR_USED},
    {.word = "only_token_allowed", .log_level = kInfo,
     .log_line = ADD_NODE "you can't log in to team account with email/password.",
     .notification = IDS_ERROR_LOGIN_FAILED, .dialog = 9, .caption = IDS_ERROR_TITLE,
     .header = IDS_SUBACC_CANT_LOGIN_PWD_TITLE, .text = IDS_SUBACC_CANT_LOGIN_PWD_TEXT},
    {.word = "disabled", .log_level = kInfo,
     .log_line = ADD_NODE "you can't log in to disabled team account.",
     .notification = IDS_ERROR_LOGIN_FAILED, .dialog = 9, .caption = IDS_ERROR_TITLE,
     .header = IDS_SUBACC_CANT_LOGIN_PWD_TITLE, .text = IDS_SUBACC_CANT_LOGIN_DISABLED_TEXT},
    {.word = "master_cant_login", .log_level = kInfo,
     .log_line = ADD_NODE "you can't log in to team admin account.",
     .notification = IDS_ERROR_LOGIN_FAILED, .dialog = 10, .caption = IDS_ERROR_TITLE,
     .header = IDS_SUBACC_CANT_LOGIN_PWD_TITLE, .text = IDS_SUBACC_MASTER_CANT_LOGIN_TEXT},
    {.word = "node_blocked", .log_level = kDebug, .log_line = ADD_NODE "permission denied",
     .notification = IDS_ERROR_LOGIN_FAILED, .dialog = 14, .caption = IDS_ERROR_TITLE,
     .header = IDS_ERROR_LOGIN_FAILED_HEADER, .text = IDSD_LOGIN_NODE_BLOCKED_TEXT},
    {.log_level = kDebug, .log_line = "login node operation error: ", .log_word = true,
     .notification = IDS_ERROR_OPERATION_ERROR},
};

#undef ADD_NODE

// Both driver words lead to the same dialog, whose text is chosen through driver_text instead of a
// fixed catalogue entry. "device_busy" also opens the row's editor, while "remote_device_busy"
// shows only the row error. An unlisted word gives a general row error and no log line.
const ResultWords connect = {
    {.word = "OK"},
    {.word = "no_driver", .log_level = kDebug,
     .log_line = "can't connect to device: no driver installed on some computer", .dialog = 4,
     .caption = IDS_ERROR_TITLE, .header = IDS_ERROR_CONNECT_DRIVER_HEADER, .driver_text = true},
    {.word = "driver_error", .log_level = kDebug,
     .log_line = "can't connect to device: no driver installed on some computer", .dialog = 4,
     .caption = IDS_ERROR_TITLE, .header = IDS_ERROR_CONNECT_DRIVER_HEADER, .driver_text = true},
    {.word = "answer_timeout", .log_level = kDebug, .log_line = "no answer from other node",
     .row_header = IDS_ERROR_CONNECT_ANSWER_TIMEOUT, .row_text = IDS_ERROR_CONNECT_ANSWER_TIMEOUT},
    {.word = "device_busy", .log_level = kDebug, .log_line = "port is busy",
     .row_header = IDS_ERROR_CONNECT_LOCAL_NAME, .row_text = IDS_ERROR_CONNECT_LOCAL_NAME_DESCR,
     .edit_item = true},
    {.word = "remote_device_busy", .log_level = kDebug, .log_line = "remote port is busy",
     .row_header = IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY,
     .row_text = IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY_DESCR},
    {.word = "offline", .log_level = kDebug, .log_line = "offline: can't connect",
     .row_header = IDS_ERROR_OFFLINE, .row_text = IDS_ERROR_OFFLINE},
    {.row_header = IDS_ERROR_OPERATION_ERROR, .row_text = IDS_ERROR_CONNECT_FAILED},
};

// "already_exists" is treated like "OK": neither shows anything. The refusals with a row of their
// own open dialog type 7 without a header, while an unlisted word becomes a row error.
const ResultWords add_invite = {
    {.word = "OK"},
    {.word = "already_exists"},
    {.word = "user_not_found", .dialog = 7, .caption = IDS_ERROR_INVITE_TITLE,
     .text = IDS_ERROR_INVITE_USER_NOT_FOUND},
    {.word = "invites_disabled", .log_level = kInfo,
     .log_line = "can't send invite: invites disabled", .dialog = 7,
     .caption = IDS_ERROR_INVITE_TITLE, .text = IDS_ERROR_INVITE_ADD_DISABLED_MESSAGE},
    {.word = "invites_max_limit", .log_level = kInfo,
     .log_line = "can't send invite: invites max limit", .dialog = 7,
     .caption = IDS_ERROR_INVITE_TITLE, .text = IDS_ERROR_INVITE_ADD_MAXLIMIT_MESSAGE},
    {.word = "invites_outside_disabled", .log_level = kInfo,
     .log_line = "can't send invite: invites outside the team disabled", .dialog = 7,
     .caption = IDS_ERROR_INVITE_TITLE, .text = IDS_ERROR_INVITE_ADD_OUTSIDE_MESSAGE},
    {.word = "invites_master_disabled", .log_level = kInfo,
     .log_line = "can't send invite: invites to master disabled", .dialog = 7,
     .caption = IDS_ERROR_INVITE_TITLE, .text = IDS_ERROR_INVITE_ADD_MASTER_MESSAGE},
    {.row_text = IDS_ERROR_OPERATION_ERROR},
};

// Only "offline" is logged; an unlisted word shows the general row error without leaving a log
// line.
const ResultWords disconnect = {
    {.word = "OK"},
    {.word = "offline", .log_level = kDebug, .log_line = "offline: can't disconnect",
     .row_header = IDS_ERROR_OFFLINE, .row_text = IDS_ERROR_OFFLINE},
    {.row_header = IDS_ERROR_OPERATION_ERROR, .row_text = IDS_ERROR_DISCONNECT},
};

// A name already taken is shown on the row. Other failures are only logged, together with their
// word, so the user sees nothing of them.
const ResultWords computer_name = {
    {.word = "OK"},
    {.word = "name_exist", .row_text = IDS_ERROR_NODE_NAME_EXISTS},
    {.log_level = kDebug, .log_line = "error: ", .log_word = true},
};

// Whatever the word, a failure gives the same row error and is not logged.
const ResultWords connection_parameters = {
    {.word = "OK"},
    {.row_header = IDS_ERROR_OPERATION_ERROR, .row_text = IDS_ERROR_SET_COMPRESSION},
};

const ResultWords forget_connection = {
    {.word = "OK"},
    {.row_text = IDS_ERROR_OPERATION_ERROR},
};

// Any word but "OK" is handled as a busy port: it is logged as such, shown on the row, and the
// row's editor opens again for another name.
const ResultWords comport_name = {
    {.word = "OK"},
    {.log_level = kDebug, .log_line = "port is busy", .row_header = IDS_ERROR_SET_COMPORT_NAME,
     .row_text = IDS_ERROR_SET_COMPORT_NAME_DESCR, .edit_item = true},
};

const ResultWords logged_error = {
    {.word = "OK"},
    {.log_level = kDebug, .log_line = "error: ", .log_word = true},
};

}  // namespace result_words
