// The text catalogue: one row per entry, (number, key, text), in number
// order. The number is how code picks an entry; the key names it in code.
// Placeholders in braces are replaced by the code that shows a text.
// Included with CV_UI_TEXT defined; see ui_text.h.
// clang-format off
CV_UI_TEXT(0, IDS_ABOUT_TITLE, "About Corvane")
CV_UI_TEXT(1, IDS_ABOUT_VERSION, "Version: ")
CV_UI_TEXT(2, IDS_ABOUT_SERVER, "Server version: ")
CV_UI_TEXT(5, IDS_ABOUT_TEAM_MEMBER, "Team member: {nick}")
CV_UI_TEXT(6, IDS_ABOUT_COPYRIGHT, "&copy; 2026 Quenmark. All rights reserved.")
CV_UI_TEXT(7, IDS_PLACEHOLDER_EMAIL, "Enter your email address or token")
CV_UI_TEXT(8, IDS_PLACEHOLDER_INVITE_EMAIL, "Invite someone by name or email")
CV_UI_TEXT(9, IDS_PLACEHOLDER_PASSWORD, "Enter your password")
CV_UI_TEXT(10, IDS_PLACEHOLDER_TOKEN, "Enter your token here")
CV_UI_TEXT(11, IDS_PLACEHOLDER_PROXY_HOST, "Your proxy server IP address")
CV_UI_TEXT(12, IDS_PLACEHOLDER_PROXY_PORT, "Port")
CV_UI_TEXT(13, IDS_PLACEHOLDER_PROXY_LOGIN, "Login")
CV_UI_TEXT(14, IDS_PLACEHOLDER_PROXY_PASSWORD, "Password")
CV_UI_TEXT(15, IDS_TIP_CAPSLOCK, "Caps Lock is On")
CV_UI_TEXT(16, IDS_LABEL_WAIT, "One moment please")
CV_UI_TEXT(17, IDS_LABEL_CONNECTING_SERVER, "Connecting to Corvane server...")
CV_UI_TEXT(18, IDS_LABEL_INVITES, "Invites")
CV_UI_TEXT(19, IDS_MAINWINDOW_TITLE, "Welcome to Corvane")
CV_UI_TEXT(20, IDS_MAINWINDOW_TITLE_EMAIL, "{email} - Corvane")
CV_UI_TEXT(21, IDS_MAINWINDOW_TITLE_TEAM, "{email} - Team: {name} - Corvane")
CV_UI_TEXT(22, IDS_LABEL_TOKEN_DESCRIPTION, "{url}")
CV_UI_TEXT(23, IDS_LABEL_TOKEN_DESCRIPTION_LINK, "Learn more about tokens")
CV_UI_TEXT(24, IDS_LABEL_TOKEN_INFORMATION,
           "Don't have a token? Can't log in with your token?\nPlease contact an owner of a "
           "registered Corvane account.")
CV_UI_TEXT(25, IDS_LABEL_SIGNUP, "Don't have an account? {url}")
CV_UI_TEXT(26, IDS_LABEL_SIGNUP_LINK, "Create one here")
CV_UI_TEXT(27, IDS_LABEL_FORGOT_PASSWORD, "{url}")
CV_UI_TEXT(28, IDS_LABEL_FORGOT_PASSWORD_LINK, "Forgot password?")
CV_UI_TEXT(29, IDS_ERROR_PASSWORD_SPACE_CHAR, "Space character is not allowed in password.")
CV_UI_TEXT(30, IDS_ERROR_PASSWORD_THE_SAME, "Your new password is the same as the old one.")
CV_UI_TEXT(31, IDS_ERROR_PASSWORD_TOO_SHORT, "Password should be at least {num} characters long.")
CV_UI_TEXT(37, IDS_DEVICE_CLASS_AUDIO, "Audio device")
CV_UI_TEXT(38, IDS_DEVICE_CLASS_COMMUNICATIONS, "Communications device")
CV_UI_TEXT(39, IDS_DEVICE_CLASS_HID_KEYBOARD, "Human interface device (keyboard)")
CV_UI_TEXT(40, IDS_DEVICE_CLASS_HID_MOUSE, "Human interface device (mouse)")
CV_UI_TEXT(41, IDS_DEVICE_CLASS_HID_COMMON, "Human interface device")
CV_UI_TEXT(42, IDS_DEVICE_CLASS_PHYSICAL, "Physical device")
CV_UI_TEXT(43, IDS_DEVICE_CLASS_IMAGING, "Imaging device")
CV_UI_TEXT(44, IDS_DEVICE_CLASS_PRINTER, "Printer")
CV_UI_TEXT(45, IDS_DEVICE_CLASS_MASS_STORAGE, "Mass storage device")
CV_UI_TEXT(46, IDS_DEVICE_CLASS_HUB, "Hub")
CV_UI_TEXT(47, IDS_DEVICE_CLASS_SMARTCARD, "Smart card device")
CV_UI_TEXT(48, IDS_DEVICE_CLASS_SECURITY, "Content security device")
CV_UI_TEXT(49, IDS_DEVICE_CLASS_VIDEO, "Video device")
CV_UI_TEXT(50, IDS_DEVICE_CLASS_HEALTHCARE, "Personal healthcare device")
CV_UI_TEXT(51, IDS_DEVICE_CLASS_AUDIOVIDEO, "Audio/Video device")
CV_UI_TEXT(52, IDS_DEVICE_CLASS_DIAGNOSTIC, "Diagnostic device")
CV_UI_TEXT(53, IDS_DEVICE_CLASS_WIRELESS, "Wireless controller")
CV_UI_TEXT(54, IDS_DEVICE_CLASS_UNKNOWN, "Unknown USB device")
CV_UI_TEXT(55, IDS_DEVICE_SHARED, "{dev} (shared)")
CV_UI_TEXT(56, IDS_COMPORT_LOCAL_REMOTE, "{local} (on remote computer {remote})")
CV_UI_TEXT(57, IDS_COMPORT_DEFAULT_DESCRIPTION, "Serial port")
CV_UI_TEXT(59, IDS_BUTTON_CONTACT, "Contact us")
CV_UI_TEXT(60, IDS_BUTTON_OK, "Ok")
CV_UI_TEXT(61, IDS_BUTTON_CANCEL, "Cancel")
CV_UI_TEXT(62, IDS_BUTTON_HELP, "Help")
CV_UI_TEXT(63, IDS_BUTTON_SAMPLE, "<ButtonText>")
CV_UI_TEXT(64, IDS_BUTTON_LOCK, "Lock")
CV_UI_TEXT(65, IDS_BUTTON_UNLOCK, "Unlock")
CV_UI_TEXT(66, IDS_BUTTON_CONNECT, "Connect")
CV_UI_TEXT(67, IDS_BUTTON_DISCONNECT, "Disconnect")
CV_UI_TEXT(68, IDS_BUTTON_FORGET, "Forget")
CV_UI_TEXT(69, IDS_BUTTON_ACCEPT, "Accept")
CV_UI_TEXT(70, IDS_BUTTON_DECLINE, "Decline")
CV_UI_TEXT(71, IDS_BUTTON_DELETE, "Delete")
CV_UI_TEXT(72, IDS_BUTTON_SEND_INVITE, "Send invite")
CV_UI_TEXT(73, IDS_MENU_CONNECT, "Connect...")
CV_UI_TEXT(74, IDS_MENU_CHANGE_COMPRESSION, "Change compression")
CV_UI_TEXT(75, IDS_ACTION_RENAME_NODE, "Edit computer name")
CV_UI_TEXT(76, IDS_ACTION_LOCK, "Lock")
CV_UI_TEXT(77, IDS_ACTION_UNLOCK, "Unlock")
CV_UI_TEXT(78, IDS_ACTION_DISCONNECT_TIMEOUT_NONE, "No timeout")
CV_UI_TEXT(79, IDS_ACTION_DISCONNECT_TIMEOUT_1M, "1 minute")
CV_UI_TEXT(80, IDS_ACTION_DISCONNECT_TIMEOUT_10M, "10 minutes")
CV_UI_TEXT(81, IDS_ACTION_DISCONNECT_TIMEOUT_1H, "1 hour")
CV_UI_TEXT(82, IDS_ACTION_SET_DISCONNECT_TIMEOUT, "Disconnect &timeout")
CV_UI_TEXT(83, IDS_ACTION_DISCONNECT, "Disconnect")
CV_UI_TEXT(84, IDS_ACTION_COMPRESS_BEST_SPEED, "Best speed compression")
CV_UI_TEXT(85, IDS_ACTION_COMPRESS_BEST_SIZE, "Best size compression")
CV_UI_TEXT(86, IDS_ACTION_COMPRESS_NO, "No compression")
CV_UI_TEXT(87, IDS_ACTION_COMPRESS_BEST_SPEED_DEFAULT, "Best speed compression (default)")
CV_UI_TEXT(88, IDS_ACTION_COMPRESS_BEST_SIZE_DEFAULT, "Best size compression (default)")
CV_UI_TEXT(89, IDS_ACTION_COMPRESS_NO_DEFAULT, "No compression (default)")
CV_UI_TEXT(90, IDS_ACTION_CHANGE_DEVICE_DESCRIPTION, "Change device description")
CV_UI_TEXT(91, IDS_ACTION_FORGET_CONNECTION, "Forget connection")
CV_UI_TEXT(92, IDS_ACTION_SEND_INVITE, "Send invite")
CV_UI_TEXT(93, IDS_ACTION_ACCEPT_INVITE, "Accept invite")
CV_UI_TEXT(94, IDS_ACTION_DELETE_INVITE, "Decline invite")
CV_UI_TEXT(95, IDS_LOGIN_REASON_NO_NODE,
           "Login error. Please check the <a href=\"proxy_settings\">Proxy Server settings</a>")
CV_UI_TEXT(96, IDS_LOGIN_REASON_DELETED,
           "Your computer was deleted from your account. Please log in again.")
CV_UI_TEXT(97, IDS_LOGIN_REASON_OTHER, "Please, log in to the system.")
CV_UI_TEXT(98, IDS_INSTALL_CORVANE,
           "Install Corvane on another computer and log in to your account")
CV_UI_TEXT(99, IDS_INVITE_CREATED_LOCAL,
           "Invite was sent. Local {device} is now available to {email}")
CV_UI_TEXT(100, IDS_INVITE_CREATED_REMOTE,
           "Invite was sent. {device} on {node} is now available to {email}")
CV_UI_TEXT(101, IDS_INVITE_ACCEPTED, "Invite for {email} was accepted.")
CV_UI_TEXT(102, IDS_INVITE_DELETED, "Invite for {email} was deleted.")
CV_UI_TEXT(104, IDS_ERROR_TITLE, "Error")
CV_UI_TEXT(105, IDS_ERROR_RENAME_NODE_MESSAGE, "Can't change computer name")
CV_UI_TEXT(106, IDS_ERROR_SET_COMPORT_NAME_MESSAGE, "Can't change serial port name")
CV_UI_TEXT(107, IDS_ERROR_OPERATION_ERROR, "Operation error.")
CV_UI_TEXT(108, IDS_ERROR_INVALID_EMAIL, "Incorrect email format")
CV_UI_TEXT(109, IDS_ERROR_SELF_INVITE, "This email address is registered with your own account")
CV_UI_TEXT(110, IDS_ERROR_INVITE_TITLE, "Send invite")
CV_UI_TEXT(111, IDS_ERROR_INVITE_DUPLICATE_SENT,
           "Invite to {email} has already been sent\nand is pending to be accepted.")
CV_UI_TEXT(112, IDS_ERROR_INVITE_DUPLICATE_ACCEPTED,
           "Invite to {email} was sent earlier\nand is already accepted by the user.")
CV_UI_TEXT(113, IDS_ERROR_INVITE_USER_NOT_FOUND,
           "You're trying to invite {email} to use your device.\nUnfortunately this user is not "
           "registered with Corvane yet.\n\nYou can invite {email} to join Corvane!")
CV_UI_TEXT(115, IDS_ERROR_NODE_NAME_EXISTS, "Can't change computer name: such name already exists")
CV_UI_TEXT(116, IDS_ERROR_CONNECT_TIMEOUT, "Connection to remote device failed (time out).")
CV_UI_TEXT(117, IDS_ERROR_CONNECT_ANSWER_TIMEOUT, "Failed to connect: no answer from other party.")
CV_UI_TEXT(118, IDS_ERROR_CONNECT_FAILED, "Failed to connect to device")
CV_UI_TEXT(119, IDS_ERROR_CONNECT_TITLE, "Can't connect to device")
CV_UI_TEXT(124, IDS_ERROR_CONNECT_DRIVER_HEADER, "Software installation problem")
CV_UI_TEXT(125, IDS_ERROR_CONNECT_DRIVER_LOCAL_USB_MESSAGE,
           "The device cannot be connected: the virtual USB driver is missing on this "
           "computer.\nPlease reinstall Corvane on this computer. If the problem persists, contact "
           "our support team.")
CV_UI_TEXT(126, IDS_ERROR_CONNECT_DRIVER_REMOTE_USB_MESSAGE,
           "The device cannot be connected: the virtual USB driver is missing on {node}.\nPlease "
           "reinstall Corvane on that computer. If the problem persists, contact our support team.")
CV_UI_TEXT(127, IDS_ERROR_CONNECT_DRIVER_LOCAL_COM_MESSAGE,
           "The serial port cannot be connected: the virtual serial port driver is missing on this "
           "computer.\nPlease reinstall Corvane on this computer. If the problem persists, contact "
           "our support team.")
CV_UI_TEXT(128, IDS_ERROR_CONNECT_DRIVER_REMOTE_COM_MESSAGE,
           "The serial port cannot be connected: the virtual serial port driver is missing on "
           "{node}.\nPlease reinstall Corvane on that computer. If the problem persists, contact "
           "our support team.")
CV_UI_TEXT(137, IDS_ERROR_CONNECT_LOCAL_NAME,
           "Device not connected due to virtual ports name conflict on a local machine")
CV_UI_TEXT(138, IDS_ERROR_CONNECT_LOCAL_NAME_DESCR, "Please rename your local serial port")
CV_UI_TEXT(139, IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY,
           "Device not connected due to remote serial port is opened by some application")
CV_UI_TEXT(140, IDS_ERROR_CONNECT_REMOTE_DEVICE_BUSY_DESCR,
           "Can't connect: remote serial port is in use")
CV_UI_TEXT(146, IDS_ERROR_DISCONNECT, "Error occurred when disconnecting device")
CV_UI_TEXT(147, IDS_ERROR_OFFLINE, "Offline. Try again later")
CV_UI_TEXT(148, IDS_ERROR_SET_COMPRESSION, "Error occurred while changing compression")
CV_UI_TEXT(149, IDS_ERROR_INVITE_ADD_TITLE, "Send invite")
CV_UI_TEXT(152, IDS_ERROR_INVITE_ADD_DISABLED_MESSAGE,
           "Your account is not allowed to send invites.")
CV_UI_TEXT(153, IDS_ERROR_INVITE_ADD_MAXLIMIT_MESSAGE,
           "You have reached the maximum number of invites allowed for your account. Please delete "
           "some of your existing invites and try again.")
CV_UI_TEXT(154, IDS_ERROR_INVITE_ADD_OUTSIDE_MESSAGE,
           "You can send invites to your team members only. Please ask your team administrator for "
           "details.")
CV_UI_TEXT(155, IDS_ERROR_INVITE_ADD_MASTER_MESSAGE,
           "The specified email address cannot be used to send invites.")
CV_UI_TEXT(157, IDS_ERROR_INVITE_ACCEPT_TITLE, "Cannot accept invite")
CV_UI_TEXT(160, IDS_ERROR_TIMED_OUT, "Operation timed out.")
CV_UI_TEXT(161, IDS_ERROR_HTTPS_TIMEOUT, "HTTPS connection timeout")
CV_UI_TEXT(162, IDS_ERROR_SET_COMPORT_NAME, "Can't change serial port name due to name conflict")
CV_UI_TEXT(163, IDS_ERROR_SET_COMPORT_NAME_DESCR, "Can't change serial port name")
CV_UI_TEXT(164, IDS_ERROR_NODE_EXISTS, "Node already exists.")
CV_UI_TEXT(166, IDS_ERROR_USER_NOT_REGISTERED, "User is not registered. Please, sign up first.")
CV_UI_TEXT(167, IDS_ERROR_WRONG_PASSWORD, "Wrong password.")
CV_UI_TEXT(168, IDS_ERROR_USER_NOT_CONFIRMED,
           "Your account is not confirmed yet. Please follow the link in the confirmation e-mail, "
           "or write to support@corvane.example for help.")
CV_UI_TEXT(169, IDS_ERROR_LOGIN_FAILED, "Login failed.")
CV_UI_TEXT(170, IDS_ERROR_LOGIN_FAILED_HEADER, "Login failed")
CV_UI_TEXT(171, IDS_ERROR_LOGIN_FAILED_BANNED_MESSAGE,
           "Unfortunately you can't log in to your account. Your account is blocked. Please contact "
           "our support team for help.")
CV_UI_TEXT(172, IDS_ERROR_LOGIN_BAD_CERTIFICATE, "Login failed: invalid SSL certificate.")
CV_UI_TEXT(173, IDS_ERROR_LOGIN_BAD_LOCAL_TIME, "Login failed: check your date and time settings.")
CV_UI_TEXT(174, IDS_ERROR_HTTPS_CONNECTION_FAILED,
           "HTTPS connection error. Please check the <a href=\"proxy_settings\">Proxy Server "
           "settings</a>")
CV_UI_TEXT(175, IDS_TOKEN_ERROR_INVALID, "Login failed. The token entered is invalid.")
CV_UI_TEXT(176, IDS_TOKEN_ERROR_DISABLED, "Login failed. The token entered is disabled.")
CV_UI_TEXT(177, IDS_TOKEN_ERROR_USED,
           "Login failed. The one-time token you entered has already been used.")
CV_UI_TEXT(182, IDSD_LOGIN_NODE_BLOCKED_TEXT,
           "Sorry, you cannot log in from this computer. Please contact our support team for more "
           "details.")
CV_UI_TEXT(184, IDS_ERROR_LOGOUT, "Error during logging out.")
CV_UI_TEXT(185, IDS_DELETE_INVITE_TITLE, "Delete invite")
CV_UI_TEXT(186, IDS_DELETE_INVITE_IN_MESSAGE, "Device from {email} will no longer be available.")
CV_UI_TEXT(187, IDS_DELETE_INVITE_OUT_MESSAGE, "Invite to {email} will be deleted.")
CV_UI_TEXT(188, IDS_SAVE_LOGS_FILTER, "Archive with logs (*.zip)")
CV_UI_TEXT(189, IDS_SAVE_LOGS_TITLE, "Save as...")
CV_UI_TEXT(190, IDS_SAVE_LOGS_ERROR, "Couldn't create ZIP file ({err})")
CV_UI_TEXT(195, IDS_INVITE_STATUS_CREATED, "Sent")
CV_UI_TEXT(196, IDS_INVITE_STATUS_ACCEPTED, "Accepted")
CV_UI_TEXT(197, IDS_DEVICE_STATUS_INVITE_OFFLINE, "Currently offline")
CV_UI_TEXT(198, IDS_DEVICE_STATUS_INVITE_CREATED, "Invite pending")
CV_UI_TEXT(199, IDS_DEVICE_STATUS_LOCKED, "Device is locked and is not visible to other computers")
CV_UI_TEXT(200, IDS_DEVICE_STATUS_OFFLINE, "Device offline. Waiting for auto reconnect...")
CV_UI_TEXT(201, IDS_DEVICE_STATUS_NODE_OFFLINE, "Offline. Check your Internet connection")
CV_UI_TEXT(202, IDS_DEVICE_STATUS_CONNECTING, "Connecting...")
CV_UI_TEXT(203, IDS_DEVICE_STATUS_ANOTHER_CONNECTING,
           "Another computer is trying to establish connection...")
CV_UI_TEXT(204, IDS_DEVICE_STATUS_CONNECTED, "Device connected")
CV_UI_TEXT(205, IDS_DEVICE_STATUS_CONNECTED_TO, "Connected to {node}")
CV_UI_TEXT(206, IDS_DEVICE_STATUS_CONNECTED_TO_EMAIL, "Connected to a node in {email} account")
CV_UI_TEXT(207, IDS_DEVICE_STATUS_CONNECTED_TO_EMAIL_NODE,
           "Connected to node in {email} account: {node}")
CV_UI_TEXT(208, IDS_CONNECTED_NODE_ME, "my computer")
CV_UI_TEXT(209, IDS_CONNECTED_ACCOUNT_OTHER, "another")
CV_UI_TEXT(210, IDS_DEVICE_STATUS_SHARING, "Sharing device...")
CV_UI_TEXT(211, IDS_DEVICE_STATUS_RECONNECTING, "Reconnecting device...")
CV_UI_TEXT(212, IDS_DEVICE_STATUS_AVAILABLE, "Device is available for connection")
CV_UI_TEXT(213, IDS_DEVICE_STATUS_WAITING_DEVICE, "Connected, waiting for device...")
CV_UI_TEXT(214, IDS_DEVICE_STATUS_DISCONNECTING, "Disconnecting...")
CV_UI_TEXT(215, IDS_DEVICE_STATUS_DISCONNECTED, "Disconnected")
CV_UI_TEXT(216, IDS_DEVICE_STATUS_TRAFFIC,
           "{in: {data_in} {units_in}, out: {data_out} {units_out}}")
CV_UI_TEXT(231, IDS_SUBACC_CANT_LOGIN_PWD_TITLE, "Cannot log in")
CV_UI_TEXT(232, IDS_SUBACC_CANT_LOGIN_PWD_TEXT,
           "You're trying to log in as a team member. You cannot log in as a team member by using "
           "an email address and password. You need to use a login token instead. To get a login "
           "token, please contact your team administrator.")
CV_UI_TEXT(233, IDS_SUBACC_CANT_LOGIN_DISABLED_TEXT,
           "Cannot log in. Please ask your team administrator for details.")
CV_UI_TEXT(234, IDS_SUBACC_MASTER_CANT_LOGIN_TEXT,
           "This email address is associated with a team account and is not available for use in "
           "the Corvane desktop application. Please use this email address to log in to your team "
           "account on Corvane's website.")
CV_UI_TEXT(235, IDS_BTN_CLOSE, "Close")
CV_UI_TEXT(236, IDS_BTN_WEBSITE, "Open website")
// clang-format on
