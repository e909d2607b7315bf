"""Reads one filed message with Python's email package, as a mail client
would, and reports what it found: used by the provider's unit tests.

Usage: cmcstore_check.py MESSAGE_FILE
Prints "defects N", "subject TEXT", "to TEXT", "multipart 0|1", "text HEX" and
one "attachment NAME HEX" line per attachment (HEX: the decoded bytes).
"""
import email
import email.policy
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = len(msg.defects) + sum(len(p.defects) for p in msg.walk())
    print("defects", defects)
    print("subject", msg.get("Subject", ""))
    print("to", msg.get("To", ""))
    print("multipart", 1 if msg.is_multipart() else 0)
    for part in msg.walk():
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        if part.get_content_disposition() == "attachment":
            print("attachment", part.get_filename(), data.hex())
        else:
            print("text", data.hex())


main()
