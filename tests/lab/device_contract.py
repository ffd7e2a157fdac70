"""What every stand-in for the KR250 device is asked to do: the files it
receives and the command lines it runs, byte for byte as the updater sends
them."""

USERNAME = "root"
PORT = 22

PACKAGE_NAME = "WebserverKR250.tar.gz.gpg"
KEY_FILE_NAME = "pk.txt"
PACKAGE_PATH = "/tmp/" + PACKAGE_NAME
KEY_PATH = "/tmp/" + KEY_FILE_NAME

# One exec request each, on three session channels of one connection.
UNPACK_COMMAND = ("date --set=2023-12-05; gpg --import /tmp/pk.txt; "
                  "gpg -d /tmp/WebserverKR250.tar.gz.gpg > /tmp/WebserverKR250.tar.gz; "
                  "cp /tmp/WebserverKR250.tar.gz /home/; cd /home/; "
                  "tar -xzf /home/WebserverKR250.tar.gz")
INSTALL_COMMAND = "cd /home/webserver/scripts; chmod +x *; ./0-Install.sh;"
REBOOT_COMMAND = "reboot"
DEVICE_COMMANDS = (UNPACK_COMMAND, INSTALL_COMMAND, REBOOT_COMMAND)
COMMANDS = {"unpack": UNPACK_COMMAND, "install": INSTALL_COMMAND, "reboot": REBOOT_COMMAND}
