// The command table of cvcli: it decides which commands exist and holds every
// text of their help.
#include "cli/command_line_veltrix.h"

namespace corvane::cli {

namespace {

// A macro and not a constant, because the rows below join it to their own text as neighbouring
// string literals, which works only with literals. It opens with the <LF> mark, so the text before
// it has to end its line, as both rows that use it do. It has no newline at its own end: logout
// stops right there, while set-comp-name adds "\n" before its next paragraph. A macro ignores the
// namespace around it, which is why all three are undefined again after the table.
#define CV_ID_COMP_PARAGRAPH                                                          \
  "<LF>The value of ``ID_COMP`` can be retrieved by running ``show-local`` or "      \
  "``show-remote``;\n"                                                                \
  "for the local computer, the value of \"local\" is also accepted as ID."

// Shared by the three commands that take --compression, so their help cannot drift apart. The
// words listed must be the ones IsValidCompression accepts; that function also lets an empty value
// pass, which the help does not mention. A new value has to be added in both places, or the help
// offers a word that is refused or hides one that works. There is no newline at the end, so
// connect-device puts "\n" after it before going on, and the other two rows end with it.
#define CV_COMPRESSION_VALUES                                  \
  "<LF>The ``--compression`` option takes the following values:\n" \
  "    ``bestspeed``, ``bestsize``, ``no``"

// Used by the four commands that act on a local device only: setting and clearing its description,
// locking and unlocking. Commands that also reach remote devices name show-remote or show-invite
// in their own text, so this paragraph would mislead there. It too ends without a newline, and
// set-device-description adds one because another paragraph follows.
#define CV_LOCAL_DEVICE_PARAGRAPH \
  "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``."

}  // namespace

// The columns are name, alias, description, usage and help. A row alone adds no command:
// InitCommands must also register its name, and the listing follows the order of registration, not
// of the rows. A missing alias or help is "", not null, because AddCommand turns each column into
// a std::string. Descriptions carry no full stop, as the printing code adds it, and usage leaves
// out the program name, which PrintManual puts in front. Aliases must be unique, since FindCommand
// takes the first match. The row of nulls ends the search in AddCommand and must stay last.
const CCommandLineVeltrix::HelpRow CCommandLineVeltrix::s_command_help[] = {
    {"help", "", "Display help information", "help [COMMAND | --all | --id-device]",
     "If a command is given, display help information on that command; otherwise,\n"
     "list all available commands.\n"
     "<LF>Instead of the command name, one of these options can be used:\n"
     "<LF>``--all``\n"
     "      show help on all commands;\n"
     "``--id-device``\n"
     "      show help on the ID_DEVICE parameter accepted by some commands."},
    {"status", "st", "Show the computer status", "status",
     "Show whether the current computer is logged in or requires a login,\n"
     "whether its drivers are okay, or whether there are problems connecting\n"
     "to the Corvane service."},
    {"login", "", "Log in the computer to an account", "login EMAIL",
     "Log in with the specified email (the password will be prompted)."},
    {"show-local", "shl", "Show the local computer",
     "show-local [--no-devices] [--verbose] [--no-invites]",
     "Get information about the local computer and attached devices.\n"
     "<LF>Options:\n"
     "<LF>``--no-devices``\n"
     "      disable output for the devices;\n"
     "``--verbose``\n"
     "      enable verbose output for devices info;\n"
     "``--no-invites``\n"
     "      disable output for the connection invites."},
    {"show-remote", "shr", "Show the remote computers of the current account",
     "show-remote [--online] [--offline] [--no-devices] [--verbose] [--no-invites]",
     "Get information about the remote computers of the current account and their\n"
     "devices. (By default, both online and offline computers are shown.)\n"
     "<LF>Options:\n"
     "<LF>``--online``\n"
     "      show only the computers that are online;\n"
     "``--offline``\n"
     "      show only the computers that are offline;\n"
     "``--no-devices``\n"
     "      disable output for the devices on the listed computers;\n"
     "``--verbose``\n"
     "      enable verbose output for devices info;\n"
     "``--no-invites``\n"
     "      disable output for the connection invites."},
    {"show-invite", "shi", "Show the connection invites from other accounts",
     "show-invite [--online] [--offline] [--no-devices] [--verbose]",
     "Show information about the computers and devices in other accounts\n"
     "available to the current account via connection invites.\n"
     "<LF>By default, all available invites are shown, both online and offline\n"
     "computers and/or devices.\n"
     "<LF>Options:\n"
     "<LF>``--online``\n"
     "      show only the computers and devices that are online;\n"
     "``--offline``\n"
     "      show only the computers and devices that are offline;\n"
     "``--no-devices``\n"
     "      disable output for the devices on the listed computers;\n"
     "``--verbose``\n"
     "      enable verbose output for devices info."},
    {"set-comp-name", "scn", "Rename a computer", "set-comp-name ID_COMP NAME",
     "Assign the specified name to the computer with a given ID.\n" CV_ID_COMP_PARAGRAPH
     "\n"
     "<LF>``NAME`` should be double-quoted if it contains spaces."},
    {"logout", "", "Log out a computer from the account", "logout ID_COMP",
     "Log out the specified computer (local or remote) from the account.\n" CV_ID_COMP_PARAGRAPH},
    {"connect-device", "cond", "Connect a remote device",
     "connect-device ID_DEVICE [--compression=VALUE] [--auto-reconnect|--no-auto-reconnect]",
     "Connect to a remote device, either hosted on a remote computer\n"
     "in the current account, or available to the current account\n"
     "via an accepted connection invite.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-remote`` or\n"
     "``show-invite``.\n" CV_COMPRESSION_VALUES
     "\n"
     "<LF>If ``--compression`` is omitted, the default value is used\n"
     "(see ``default-connect-parameters``)."},
    {"disconnect-device", "disd", "Disconnect a device", "disconnect-device ID_DEVICE",
     "Disconnect a connected device (local or remote).\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``\n"
     "for local devices and ``show-remote`` or ``show-invite`` for remote devices."},
    {"default-connect-parameters", "dcp", "Show or set the default connection parameters",
     "default-connect-parameters [--compression=VALUE] [--auto-reconnect|--no-auto-reconnect]",
     "Without options, show the current connection parameters.\n"
     "Otherwise, set the parameters specified.\n" CV_COMPRESSION_VALUES},
    {"set-device-description", "sdd", "Set a description for a local device",
     "set-device-description ID_DEVICE DESCRIPTION",
     "Set a user-defined description for the local device with a given ID.\n"
     CV_LOCAL_DEVICE_PARAGRAPH "\n"
     "<LF>``DESCRIPTION`` should be double-quoted if it contains spaces."},
    {"clear-device-description", "cdd", "Clear the description for a local device",
     "clear-device-description ID_DEVICE",
     "Clear the user-defined description for the local device with a given ID.\n"
     CV_LOCAL_DEVICE_PARAGRAPH},
    {"lock-device", "ld", "Lock a local device", "lock-device ID_DEVICE",
     "Lock the local device with a given ID.\n" CV_LOCAL_DEVICE_PARAGRAPH},
    {"unlock-device", "ud", "Unlock a local device", "unlock-device ID_DEVICE",
     "Unlock the local device with a given ID.\n" CV_LOCAL_DEVICE_PARAGRAPH},
    {"get-proxy-settings", "gpx", "Get the current proxy settings", "get-proxy-settings", ""},
    {"set-proxy-settings", "spx", "Set the new proxy settings",
     "set-proxy-settings [--enable|--disable] [--host=HOST] [--port=PORT] [--type=TYPE] "
     "[--auth|--no-auth] [--user=USER] [--passwd=PASSWORD]",
     "Change how the service reaches the internet.\n"
     "<LF>With ``--passwd=-`` the password is read from the terminal, without\n"
     "echo, as login reads it. A password given on the command line can be\n"
     "seen by other local users."},
    {"change-existing-connection-params", "ccp", "Change the existing connection parameters",
     "change-existing-connection-params ID_DEVICE --compression=VALUE",
     "Change the connection parameters for an established connection.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-remote``,\n"
     "``show-invite`` or ``show-local``.\n" CV_COMPRESSION_VALUES},
    {"forget-connection", "fc", "Forget a connection", "forget-connection ID_DEVICE",
     "Forget about an offline device and no longer try to reconnect to it.\n"
     "<LF>``ID_DEVICE`` can be retrieved by running ``show-remote`` or ``show-invite``."},
    {"send-invite", "sendi", "Send a connection invite", "send-invite ID_DEVICE EMAIL",
     "Allow the computers of the account associated with ``EMAIL`` to connect to\n"
     "the specified device.\n"
     "<LF>The value of ``ID_DEVICE`` can be retrieved by running ``show-local``\n"
     "or ``show-remote``."},
    {"accept-invite", "acci", "Accept a connection invite", "accept-invite ID_INVITE",
     "Accept an invite from another account.\n"
     "<LF>The value of ``ID_INVITE`` can be retrieved by running ``show-invite``."},
    // "ID_INIVTE" stays as printed: scripts and documents may match the usage line.
    {"delete-invite", "deli", "Delete a connection invite", "delete-invite ID_INIVTE",
     "Delete a connection invite, accepted or not.\n"
     "<LF>The value of ``ID_INVITE`` can be retrieved by running ``show-invite``,\n"
     "``show-local`` or ``show-remote``."},
    {"whoami", "", "Show the current account ID", "whoami", ""},
    {"version", "", "Show the version of the Veltrix library", "version", ""},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef CV_ID_COMP_PARAGRAPH
#undef CV_COMPRESSION_VALUES
#undef CV_LOCAL_DEVICE_PARAGRAPH

// The text stops inside an indented line without a newline on purpose of its use:
// PrintIdDeviceHelp appends the program name and " unlock-device 41-59" to it. That ID is the
// mouse of the sample listing, made of computer 41 and device 59, so a changed sample needs the
// same change there. The text serves the terminal help and the manual alike, hence the
// reStructuredText forms: the nine dashes match the nine letters of the title, and the double
// colon opens a literal block that needs the blank line and the indent after it.
const char* const CCommandLineVeltrix::s_id_device_help =
    "ID_DEVICE\n"
    "---------\n"
    "\n"
    "All commands that perform actions on devices require ``ID_DEVICE`` - a two-part\n"
    "argument of the form {``ID_COMP``}-{``IDx``} that uniquely identifies the device\n"
    "and the computer that hosts it. Here:\n"
    "\n"
    "* ``ID_COMP`` is the ID of the computer;\n"
    "* ``IDx`` is the real ID of the device, or a hash of it.\n"
    "\n"
    "The ``ID_DEVICE`` of a device is shown in the leftmost column of the output of\n"
    "``show-local``, ``show-remote`` and ``show-invite``.\n"
    "For instance, for ``show-local`` you may get:\n"
    "\n"
    "  41      Local computer: 'my-computer' (3 devices)\n"
    "          Devices:\n"
    "  41-59       USB-PS/2 Optical Mouse - LOCKED\n"
    "  41-66       USB Multimedia Keyboard - LOCKED\n"
    "  41-ad       USB to Serial\n"
    "\n"
    "Here:\n"
    "\n"
    "* ``41`` is the ID of the local computer;\n"
    "* ``41-59`` is the ``ID_DEVICE`` of the mouse.\n"
    "\n"
    "For instance, you could unlock the above device by running::\n"
    "\n"
    "    ";

}  // namespace corvane::cli
