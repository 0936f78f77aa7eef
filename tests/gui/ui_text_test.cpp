/*
 * Checks the catalogue of user interface texts, which UiText returns as a QString and UiTextUtf8
 * as a std::string for the same entry number. Entries with a fixed wording sit in one table, and
 * the first test holds the header's constants and the catalogue against it. Entries whose wording
 * may vary are tested only for the fragments they must contain or must not contain. The remaining
 * tests compare the two accessors over a range of numbers and check that unused numbers yield
 * empty text. The tests share nothing but the constant table, so they can run in any order.
 */
#include "gui/ui_text.h"

#include <string>

#include <QString>
#include <gtest/gtest.h>

namespace {

// One expected catalogue entry, filled by position as constant, literal number, text. Keeping the
// constant and the number apart lets the test notice when the header's numbering moves, which a
// table holding only the constants would follow silently.
struct Golden {
  // The value the IDS_ or IDSD_ constant has in the header at compile time.
  int key;
  // The number written out by hand, and the one the lookup uses. It must stay a literal: deriving
  // it from the constant would make the comparison with key always true.
  int number;
  // The expected UTF-8 wording, with placeholders such as {email} unfilled and with line breaks
  // and HTML links included. It points to a string literal, so nothing has to be freed. Long rows
  // are split into adjacent literals that the compiler joins, so the blank at each split has to be
  // inside one of the pieces.
  const char* text;
};

// Every entry with a fixed wording, character for character.
const Golden kGolden[] = {
    {IDS_ABOUT_TITLE, 0, "About Corvane"},
    {IDS_ABOUT_VERSION, 1, "Version: "},
    {IDS_ABOUT_SERVER, 2, "Server version: "},
    {IDS_ABOUT_TEAM_MEMBER, 5, "Team member: {nick}"},
    {IDS_PLACEHOLDER_EMAIL, 7, "Enter your email address or token"},
    {IDS_PLACEHOLDER_INVITE_EMAIL, 8, "Invite someone by name or email"},
    {IDS_PLACEHOLDER_PASSWORD, 9, "Enter your password"},
    {IDS_PLACEHOLDER_TOKEN, 10, "Enter your token here"},
    {IDS_PLACEHOLDER_PROXY_HOST, 11, "Your proxy server IP address"},
    {IDS_PLACEHOLDER_PROXY_PORT, 12, "Port"},
    {IDS_PLACEHOLDER_PROXY_LOGIN, 13, "Login"},
    {IDS_PLACEHOLDER_PROXY_PASSWORD, 14, "Password"},
    {IDS_TIP_CAPSLOCK, 15, "Caps Lock is On"},
    {IDS_LABEL_WAIT, 16, "One moment please"},
    {IDS_LABEL_CONNECTING_SERVER, 17, "Connecting to Corvane server..."},
    {IDS_LABEL_INVITES, 18, "Invites"},
    {IDS_MAINWINDOW_TITLE, 19, "Welcome to Corvane"},
    {IDS_MAINWINDOW_TITLE_EMAIL, 20, "{email} - Corvane"},
    {IDS_MAINWINDOW_TITLE_TEAM, 21, "{email} - Team: {name} - Corvane"},
    {IDS_LABEL_TOKEN_DESCRIPTION, 22, "{url}"},
    {IDS_LABEL_TOKEN_DESCRIPTION_LINK, 23, "Learn more about tokens"},
    {IDS_LABEL_TOKEN_INFORMATION, 24,
     "Don't have a token? Can't log in with your token?\nPlease contact an owner of a "
     "registered Corvane account."},
    {IDS_LABEL_SIGNUP, 25, "Don't have an account? {url}"},
    {IDS_LABEL_SIGNUP_LINK, 26, "Create one here"},
    {IDS_LABEL_FORGOT_PASSWORD, 27, "{url}"},
    {IDS_LABEL_FORGOT_PASSWORD_LINK, 28, "Forgot password?"},
    {IDS_ERROR_PASSWORD_SPACE_CHAR, 29, "Space character is not allowed in password."},
    {IDS_ERROR_PASSWORD_THE_SAME, 30, "Your new password is the same as the old one."},
    {IDS_ERROR_PASSWORD_TOO_SHORT, 31, "Password should be at least {num} characters long."},
    {IDS_DEVICE_CLASS_AUDIO, 37, "Audio device"},
    {IDS_DEVICE_CLASS_COMMUNICATIONS, 38, "Communications device"},
    {IDS_DEVICE_CLASS_HID_KEYBOARD, 39, "Human interface device (keyboard)"},
    {IDS_DEVICE_CLASS_HID_MOUSE, 40, "Human interface device (mouse)"},
    {IDS_DEVICE_CLASS_HID_COMMON, 41, "Human interface device"},
    {IDS_DEVICE_CLASS_PHYSICAL, 42, "Physical device"},
    {IDS_DEVICE_CLASS_IMAGING, 43, "Imaging device"},
    {IDS_DEVICE_CLASS_PRINTER, 44, "Printer"},
    {IDS_DEVICE_CLASS_MASS_STORAGE, 45, "Mass storage device"},
    {IDS_DEVICE_CLASS_HUB, 46, "Hub"},
    {IDS_DEVICE_CLASS_SMARTCARD, 47, "Smart card device"},
    {IDS_DEVICE_CLASS_SECURITY, 48, "Content security device"},
    {IDS_DEVICE_CLASS_VIDEO, 49, "Video device"},
    {IDS_DEVICE_CLASS_HEALTHCARE, 50, "Personal healthcare device"},
    {IDS_DEVICE_CLASS_AUDIOVIDEO, 51, "Audio/Video device"},
    {IDS_DEVICE_CLASS_DIAGNOSTIC, 52, "Diagnostic device"},
    {IDS_DEVICE_CLASS_WIRELESS, 53, "Wireless controller"},
    {IDS_DEVICE_CLASS_UNKNOWN, 54, "Unknown USB device"},
    {IDS_DEVICE_SHARED, 55, "{dev} (shared)"},
    {IDS_COMPORT_LOCAL_REMOTE, 56, "{local} (on remote computer {remote})"},
    {IDS_COMPORT_DEFAULT_DESCRIPTION, 57, "Serial port"},
    {IDS_BUTTON_CONTACT, 59, "Contact us"},
    {IDS_BUTTON_OK, 60, "Ok"},
    {IDS_BUTTON_CANCEL, 61, "Cancel"},
    {IDS_BUTTON_HELP, 62, "Help"},
    {IDS_BUTTON_SAMPLE, 63, "<ButtonText>"},
    {IDS_BUTTON_LOCK, 64, "Lock"},
    {IDS_BUTTON_UNLOCK, 65, "Unlock"},
    {IDS_BUTTON_CONNECT, 66, "Connect"},
    {IDS_BUTTON_DISCONNECT, 67, "Disconnect"},
    {IDS_BUTTON_FORGET, 68, "Forget"},
    {IDS_BUTTON_ACCEPT, 69, "Accept"},
    {IDS_BUTTON_DECLINE, 70, "Decline"},
    {IDS_BUTTON_DELETE, 71, "Delete"},
    {IDS_BUTTON_SEND_INVITE, 72, "Send invite"},
    {IDS_MENU_CONNECT, 73, "Connect..."},
    {IDS_MENU_CHANGE_COMPRESSION, 74, "Change compression"},
    {IDS_ACTION_RENAME_NODE, 75, "Edit computer name"},
    {IDS_ACTION_LOCK, 76, "Lock"},
    {IDS_ACTION_UNLOCK, 77, "Unlock"},
    {IDS_ACTION_DISCONNECT_TIMEOUT_NONE, 78, "No timeout"},
    {IDS_ACTION_DISCONNECT_TIMEOUT_1M, 79, "1 minute"},
    {IDS_ACTION_DISCONNECT_TIMEOUT_10M, 80, "10 minutes"},
    {IDS_ACTION_DISCONNECT_TIMEOUT_1H, 81, "1 hour"},
    {IDS_ACTION_SET_DISCONNECT_TIMEOUT, 82, "Disconnect &timeout"},
    {IDS_ACTION_DISCONNECT, 83, "Disconnect"},
    {IDS_ACTION_COMPRESS_BEST_SPEED, 84, "Best speed compression"},
    {IDS_ACTION_COMPRESS_BEST_SIZE, 85, "Best size compression"},
    {IDS_ACTION_COMPRESS_NO, 86, "No compression"},
    {IDS_ACTION_COMPRESS_BEST_SPEED_DEFAULT, 87, "Best speed compression (default)"},
    {IDS_ACTION_COMPRESS_BEST_SIZE_DEFAULT, 88, "Best size compression (default)"},
    {IDS_ACTION_COMPRESS_NO_DEFAULT, 89, "No compression (default)"},
    {IDS_ACTION_CHANGE_DEVICE_DESCRIPTION, 90, "Change device description"},
    {IDS_ACTION_FORGET_CONNECTION, 91, "Forget connection"},
    {IDS_ACTION_SEND_INVITE, 92, "Send invite"},
    {IDS_ACTION_ACCEPT_INVITE, 93, "Accept invite"},
    {IDS_ACTION_DELETE_INVITE, 94, "Decline invite"},
    {IDS_LOGIN_REASON_NO_NODE, 95,
     "Login error. Please check the <a href=\"proxy_settings\">Proxy Server settings</a>"},
    {IDS_LOGIN_REASON_DELETED, 96,
     "Your computer was deleted from your account. Please log in again."},
    {IDS_LOGIN_REASON_OTHER, 97, "Please, log in to the system."},
    {IDS_INSTALL_CORVANE, 98, "Install Corvane on another computer and log in to your account"},
    {IDS_INVITE_CREATED_LOCAL, 99, "Invite was sent. Local {device} is now available to {email}"},
    {IDS_INVITE_CREATED_REMOTE, 100,
     "Invite was sent. {device} on {node} is now available to {email}"},
    {IDS_INVITE_ACCEPTED, 101, "Invite for {email} was accepted."},
    {IDS_INVITE_DELETED, 102, "Invite for {email} was deleted."},
    {IDS_ERROR_TITLE, 104, "Error"},
    {IDS_ERROR_RENAME_NODE_MESSAGE, 105, "Can't change computer name"},
    {IDS_ERROR_SET_COMPORT_NAME_MESSAGE, 106, "Can't change serial port name"},
    {IDS_ERROR_OPERATION_ERROR, 107, "Operation error."},
    {IDS_ERROR_INVALID_EMAIL, 108, "Incorrect email format"},
    {IDS_ERROR_SELF_INVITE, 109, "This email address is registered with your own account"},
    {IDS_ERROR_INVITE_TITLE, 110, "Send invite"},
    {IDS_ERROR_INVITE_DUPLICATE_SENT, 111,
     "Invite to {email} has already been sent\nand is pending to be accepted."},
    {IDS_ERROR_INVITE_DUPLICATE_ACCEPTED, 112,
     "Invite to {email} was sent earlier\nand is already accepted by the user."},
    {IDS_ERROR_INVITE_USER_NOT_FOUND, 113,
     "You're trying to invite {email} to use your device.\nUnfortunately this user is not "
     "registered with Corvane yet.\n\nYou can invite {email} to join Corvane!"},
    {IDS_ERROR_NODE_NAME_EXISTS, 115, "Can't change computer name: such name already exists"},
    {IDS_ERROR_CONNECT_TIMEOUT, 116, "Connection to remote device failed (time out)."},
    {IDS_ERROR_CONNECT_ANSWER_TIMEOUT, 117, "Failed to connect: no answer from other party."},
    {IDS_ERROR_CONNECT_FAILED, 118, "Failed to connect to device"},
    {IDS_ERROR_CONNECT_TITLE, 119, "Can't connect to device"},
    {IDS_ERROR_CONNECT_DRIVER_HEADER, 124, "Software installation problem"},
    {IDS_ERROR_CONNECT_LOCAL_NAME, 137,
     "Device not connected due to virtual ports name conflict on a local machine"},
    {IDS_ERROR_CONNECT_LOCAL_NAME_DESCR, 138, "Please rename your local serial port"},
    {IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY, 139,
     "Device not connected due to remote serial port is opened by some application"},
    {IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY_DESCR, 140,
     "Can't connect: remote serial port is in use"},
    {IDS_ERROR_DISCONNECT, 146, "Error occurred when disconnecting device"},
    {IDS_ERROR_OFFLINE, 147, "Offline. Try again later"},
    {IDS_ERROR_SET_COMPRESSION, 148, "Error occurred while changing compression"},
    {IDS_ERROR_INVITE_ADD_TITLE, 149, "Send invite"},
    {IDS_ERROR_INVITE_ADD_DISABLED_MESSAGE, 152, "Your account is not allowed to send invites."},
    {IDS_ERROR_INVITE_ADD_MAXLIMIT_MESSAGE, 153,
     "You have reached the maximum number of invites allowed for your account. Please "
     "delete some of your existing invites and try again."},
    {IDS_ERROR_INVITE_ADD_OUTSIDE_MESSAGE, 154,
     "You can send invites to your team members only. Please ask your team administrator "
     "for details."},
    {IDS_ERROR_INVITE_ADD_MASTER_MESSAGE, 155,
     "The specified email address cannot be used to send invites."},
    {IDS_ERROR_INVITE_ACCEPT_TITLE, 157, "Cannot accept invite"},
    {IDS_ERROR_TIMED_OUT, 160, "Operation timed out."},
    {IDS_ERROR_HTTPS_TIMEOUT, 161, "HTTPS connection timeout"},
    {IDS_ERROR_SET_COMPORT_NAME, 162, "Can't change serial port name due to name conflict"},
    {IDS_ERROR_SET_COMPORT_NAME_DESCR, 163, "Can't change serial port name"},
    {IDS_ERROR_NODE_EXISTS, 164, "Node already exists."},
    {IDS_ERROR_USER_NOT_REGISTERED, 166, "User is not registered. Please, sign up first."},
    {IDS_ERROR_WRONG_PASSWORD, 167, "Wrong password."},
    {IDS_ERROR_LOGIN_FAILED, 169, "Login failed."},
    {IDS_ERROR_LOGIN_FAILED_HEADER, 170, "Login failed"},
    {IDS_ERROR_LOGIN_FAILED_BANNED_MESSAGE, 171,
     "Unfortunately you can't log in to your account. Your account is blocked. Please "
     "contact our support team for help."},
    {IDS_ERROR_LOGIN_BAD_CERTIFICATE, 172, "Login failed: invalid SSL certificate."},
    {IDS_ERROR_LOGIN_BAD_LOCAL_TIME, 173, "Login failed: check your date and time settings."},
    {IDS_ERROR_HTTPS_CONNECTION_FAILED, 174,
     "HTTPS connection error. Please check the <a href=\"proxy_settings\">Proxy Server "
     "settings</a>"},
    {IDS_TOKEN_ERROR_INVALID, 175, "Login failed. The token entered is invalid."},
    {IDS_TOKEN_ERROR_DISABLED, 176, "Login failed. The token entered is disabled."},
    {IDS_TOKEN_ERROR_USED, 177,
     "Login failed. The one-time token you entered has already been used."},
    {IDSD_LOGIN_NODE_BLOCKED_TEXT, 182,
     "Sorry, you cannot log in from this computer. Please contact our support team for more "
     "details."},
    {IDS_ERROR_LOGOUT, 184, "Error during logging out."},
    {IDS_DELETE_INVITE_TITLE, 185, "Delete invite"},
    {IDS_DELETE_INVITE_IN_MESSAGE, 186, "Device from {email} will no longer be available."},
    {IDS_DELETE_INVITE_OUT_MESSAGE, 187, "Invite to {email} will be deleted."},
    {IDS_SAVE_LOGS_FILTER, 188, "Archive with logs (*.zip)"},
    {IDS_SAVE_LOGS_TITLE, 189, "Save as..."},
    {IDS_SAVE_LOGS_ERROR, 190, "Couldn't create ZIP file ({err})"},
    {IDS_INVITE_STATUS_CREATED, 195, "Sent"},
    {IDS_INVITE_STATUS_ACCEPTED, 196, "Accepted"},
    {IDS_DEVICE_STATUS_INVITE_OFFLINE, 197, "Currently offline"},
    {IDS_DEVICE_STATUS_INVITE_CREATED, 198, "Invite pending"},
    {IDS_DEVICE_STATUS_LOCKED, 199, "Device is locked and is not visible to other computers"},
    {IDS_DEVICE_STATUS_OFFLINE, 200, "Device offline. Waiting for auto reconnect..."},
    {IDS_DEVICE_STATUS_NODE_OFFLINE, 201, "Offline. Check your Internet connection"},
    {IDS_DEVICE_STATUS_CONNECTING, 202, "Connecting..."},
    {IDS_DEVICE_STATUS_ANOTHER_CONNECTING, 203,
     "Another computer is trying to establish connection..."},
    {IDS_DEVICE_STATUS_CONNECTED, 204, "Device connected"},
    {IDS_DEVICE_STATUS_CONNECTED_TO, 205, "Connected to {node}"},
    {IDS_DEVICE_STATUS_CONNECTED_TO_EMAIL, 206, "Connected to a node in {email} account"},
    {IDS_DEVICE_STATUS_CONNECTED_TO_EMAIL_NODE, 207,
     "Connected to node in {email} account: {node}"},
    {IDS_CONNECTED_NODE_ME, 208, "my computer"},
    {IDS_CONNECTED_ACCOUNT_OTHER, 209, "another"},
    {IDS_DEVICE_STATUS_SHARING, 210, "Sharing device..."},
    {IDS_DEVICE_STATUS_RECONNECTING, 211, "Reconnecting device..."},
    {IDS_DEVICE_STATUS_AVAILABLE, 212, "Device is available for connection"},
    {IDS_DEVICE_STATUS_WAITING_DEVICE, 213, "Connected, waiting for device..."},
    {IDS_DEVICE_STATUS_DISCONNECTING, 214, "Disconnecting..."},
    {IDS_DEVICE_STATUS_DISCONNECTED, 215, "Disconnected"},
    {IDS_DEVICE_STATUS_TRAFFIC, 216, "{in: {data_in} {units_in}, out: {data_out} {units_out}}"},
    {IDS_SUBACC_CANT_LOGIN_PWD_TITLE, 231, "Cannot log in"},
    {IDS_SUBACC_CANT_LOGIN_PWD_TEXT, 232,
     "You're trying to log in as a team member. You cannot log in as a team member by using "
     "an email address and password. You need to use a login token instead. To get a login "
     "token, please contact your team administrator."},
    {IDS_SUBACC_CANT_LOGIN_DISABLED_TEXT, 233,
     "Cannot log in. Please ask your team administrator for details."},
    {IDS_SUBACC_MASTER_CANT_LOGIN_TEXT, 234,
     "This email address is associated with a team account and is not available for use in "
     "the Corvane desktop application. Please use this email address to log in to your team "
     "account on Corvane's website."},
    {IDS_BTN_CLOSE, 235, "Close"},
    {IDS_BTN_WEBSITE, 236, "Open website"},
};

// Walks the whole table with non-fatal expectations, so one run reports every row that differs
// instead of stopping at the first. A new fixed entry is covered once its row is added; row order
// does not matter, because each row carries its own number.
TEST(UiText, EveryFixedEntryHasItsNumberAndExactText) {
  for (const Golden& row : kGolden) {
    // Adds the entry number to any failure inside this pass, since the expectations themselves do
    // not say which row they belong to.
    SCOPED_TRACE(row.number);
    // Catches renumbering. If a constant were inserted ahead of IDS_BUTTON_OK and pushed it from
    // 60 to 61, this would fail for that row and for the later ones that moved with it.
    EXPECT_EQ(row.key, row.number);
    // Looks up by the literal number, so the text is checked independently of the constant.
    // Wording alone could not identify an entry: "Send invite" is expected under 72, 92, 110 and
    // 149, and "Disconnect" under 67 and 83. The comparison is exact, including case, punctuation
    // and blanks.
    EXPECT_EQ(UiText(row.number), QString::fromUtf8(row.text));
  }
  // Trailing blanks are part of a text.
  EXPECT_EQ(UiTextUtf8(IDS_ABOUT_VERSION), "Version: ");
  // The table already covers this entry as a QString; this covers the std::string form. A trimmed
  // result would have 15 characters instead of 16 and fail.
  EXPECT_EQ(UiTextUtf8(IDS_ABOUT_SERVER), "Server version: ");
}

// Covers entries that have no row in the table. Only the parts checked here are binding, so the
// rest of each sentence can be reworded without touching the test.
TEST(UiText, OwnWordingsSayWhatTheirEntriesAreFor) {
  // rfind with start position 0 can match only at the very beginning, so it returns 0 when the
  // text starts with the entity and npos otherwise. An entity further along in the text would not
  // pass. The sign is expected as an HTML entity, not as the character itself.
  EXPECT_EQ(UiTextUtf8(IDS_ABOUT_COPYRIGHT).rfind("&copy;", 0), 0u);
  // The remote messages have to name the other computer, so both the USB and the serial variant
  // must keep the {node} placeholder.
  for (int remote : {IDS_ERROR_CONNECT_DRIVER_REMOTE_USB_MESSAGE,
                     IDS_ERROR_CONNECT_DRIVER_REMOTE_COM_MESSAGE}) {
    // The loop variable is the entry number; streaming it into the expectation shows which of the
    // two messages failed.
    EXPECT_NE(UiTextUtf8(remote).find("{node}"), std::string::npos) << remote;
  }
  // The local counterparts speak of the machine the user sits at, so they say so in words and have
  // no name to fill in.
  for (int local : {IDS_ERROR_CONNECT_DRIVER_LOCAL_USB_MESSAGE,
                    IDS_ERROR_CONNECT_DRIVER_LOCAL_COM_MESSAGE}) {
    // The match is case-sensitive, so a sentence opening with "This computer" would not satisfy it
    // on its own.
    EXPECT_NE(UiTextUtf8(local).find("this computer"), std::string::npos) << local;
    // Searching for the brace alone rules out a placeholder of any name, not just {node}.
    EXPECT_EQ(UiTextUtf8(local).find('{'), std::string::npos) << local;
  }
  // Tells the USB wording from the serial one. Any position in the text will do, but the capitals
  // must match.
  EXPECT_NE(UiTextUtf8(IDS_ERROR_CONNECT_DRIVER_LOCAL_USB_MESSAGE).find("USB"), std::string::npos);
  // Needs "serial" in lower case somewhere in the text; "Serial" at the start of a sentence would
  // not count.
  EXPECT_NE(UiTextUtf8(IDS_ERROR_CONNECT_DRIVER_REMOTE_COM_MESSAGE).find("serial"),
            std::string::npos);
  // The support address must appear character for character, while the sentence around it is free.
  EXPECT_NE(UiTextUtf8(IDS_ERROR_USER_NOT_CONFIRMED).find("support@corvane.example"),
            std::string::npos);
}

// Ties the two accessors together, then shows that a lookup returns the text as stored and fills
// in no values.
TEST(UiText, Utf8AndQStringFormsAgreeAndPlaceholdersStay) {
  // Runs from just below zero to a little past 236, the highest number in the table, and so
  // crosses the gaps as well. For a number without an entry, both forms have to be empty.
  for (int number = -1; number <= 240; ++number) {
    SCOPED_TRACE(number);
    // toStdString encodes as UTF-8, so this compares bytes. It shows only that the forms agree;
    // the correct wording is fixed by the table.
    EXPECT_EQ(UiTextUtf8(number), UiText(number).toStdString());
  }
  // The outer braces belong to the text, and the placeholders sit inside them. Code that took
  // everything from the first opening brace to the next closing one as a name would get "in:
  // {data_in", so this entry has to be filled by exact placeholder name.
  EXPECT_EQ(UiTextUtf8(IDS_DEVICE_STATUS_TRAFFIC),
            "{in: {data_in} {units_in}, out: {data_out} {units_out}}");
  // The minimum length is not part of the text; {num} comes back untouched for the caller to
  // replace.
  EXPECT_EQ(UiTextUtf8(IDS_ERROR_PASSWORD_TOO_SHORT),
            "Password should be at least {num} characters long.");
}

// An unknown number must give empty text rather than a neighbouring entry or a read out of bounds.
TEST(UiText, NumbersOutsideTheCatalogueGiveNothing) {
  // The samples cover a negative number, gaps inside the range (3, 4, 32, 58, 103), the number
  // right after the table's highest entry (237) and one far beyond it. isEmpty accepts a null
  // QString as well as an empty one, so either result passes.
  for (int number : {-1, 3, 4, 32, 58, 103, 237, 100000}) EXPECT_TRUE(UiText(number).isEmpty());
}

}  // namespace
