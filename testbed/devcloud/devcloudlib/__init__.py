"""devcloud: a local emulator of the cloud print, e-mail print, account sign-in and XMPP push services."""
