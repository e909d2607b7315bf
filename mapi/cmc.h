/* The Common Messaging Call interface, version 1.0 (X.400 API Association):
   the types and the nine entry points the gateway binds by name, declared
   here from the interface's published field lists. C declarations, shared by
   the gateway (which loads a CMC library at run time) and the CMC provider
   this project builds. */
#ifndef LARKPOST_MAPI_CMC_H
#define LARKPOST_MAPI_CMC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gateway and library are joined only by name at run time, so no compiler checks that they agree.
   A changed width, field order or packing here would still build and then misread memory in the
   calls. */
typedef int32_t CMC_sint32;
typedef uint16_t CMC_uint16;
typedef uint32_t CMC_uint32;
typedef void* CMC_buffer;
typedef char* CMC_string;
/* Sixteen bits wide, so it is not interchangeable with C++ bool in a structure or through a
   pointer. */
typedef CMC_uint16 CMC_boolean;
typedef CMC_sint32 CMC_enum;
typedef CMC_uint32 CMC_return_code;
typedef CMC_uint32 CMC_flags;
typedef CMC_string CMC_object_identifier;
typedef CMC_uint32 CMC_session_id;
typedef CMC_uint32 CMC_ui_id;
typedef CMC_string CMC_message_reference; /* opaque in CMC; unused here */

/* 5 March 2024 is day 5, month 2, year 124. The numbering follows struct tm, but the field order
   and widths are this interface's own, so copy field by field. */
typedef struct {
  CMC_sint32 second, minute, hour, day, month, year; /* year since 1900, month 0-11 */
  CMC_sint32 isdst;
  /* Holds its place so that tmzone stays at byte offset 32. */
  CMC_sint32 unused1;
  CMC_sint32 tmzone; /* minutes from UTC; CMC_NO_TIMEZONE when unknown */
} CMC_time;

/* The lowest 32-bit value, which no real offset reaches. 0 cannot serve, as it means UTC itself. */
#define CMC_NO_TIMEZONE ((CMC_sint32)0x80000000)

typedef struct {
  CMC_uint32 item_code;
  CMC_uint32 item_data;
  CMC_buffer item_reference;
  CMC_flags extension_flags;
} CMC_extension;

#define CMC_EXT_REQUIRED ((CMC_flags)0x00010000)
#define CMC_EXT_OUTPUT ((CMC_flags)0x00020000)
/* Arrays of these structures carry no count; the element with this bit is the last one and is
   itself valid. An empty array therefore cannot be marked this way and has to be a null pointer. */
#define CMC_EXT_LAST_ELEMENT ((CMC_flags)0x80000000)

/* Holds no content: attach_filename names the file that has it, while attach_title is the name
   meant for the reader. */
typedef struct {
  CMC_string attach_title;
  CMC_object_identifier attach_type;
  CMC_string attach_filename;
  CMC_flags attach_flags;
  CMC_extension* attach_extensions;
} CMC_attachment;

#define CMC_ATT_APP_OWNS_FILE ((CMC_flags)0x00000001)
/* Flags are separate bits, so a last attachment whose file the application owns has 0x80000001.
   Test with &, not with ==. */
#define CMC_ATT_LAST_ELEMENT ((CMC_flags)0x80000000)

/* name_type takes a CMC_TYPE_ value, role a CMC_ROLE_ value and recip_flags the CMC_RECIP_ bits. */
typedef struct {
  CMC_string name;
  CMC_enum name_type;
  CMC_string address;
  CMC_enum role;
  CMC_flags recip_flags;
  CMC_extension* recip_extensions;
} CMC_recipient;

#define CMC_TYPE_UNKNOWN 0
#define CMC_TYPE_INDIVIDUAL 1
#define CMC_TYPE_GROUP 2

/* As To is 0, a zero-filled recipient is a To recipient of unknown type until its fields are set. */
#define CMC_ROLE_TO 0
#define CMC_ROLE_CC 1
#define CMC_ROLE_BCC 2
/* CMC_message has no sender field; the sender is an entry in recipients with this role. */
#define CMC_ROLE_ORIGINATOR 3
#define CMC_ROLE_AUTHORIZING_USER 4

/* An ignored entry can also be the last one, so a loop that skips it must still test
   CMC_RECIP_LAST_ELEMENT before it moves on. */
#define CMC_RECIP_IGNORE ((CMC_flags)0x00000001)
#define CMC_RECIP_LIST_TRUNCATED ((CMC_flags)0x00000002)
#define CMC_RECIP_LAST_ELEMENT ((CMC_flags)0x80000000)

/* Only time_sent and the flags are stored inside; the rest are pointers whose targets must outlive
   the call they are passed to. Recipients and attachments end at their own last-element bits. */
typedef struct {
  CMC_message_reference* message_reference;
  CMC_object_identifier message_type;
  CMC_string subject;
  CMC_time time_sent;
  CMC_string text_note;
  CMC_recipient* recipients;
  CMC_attachment* attachments;
  CMC_flags message_flags;
  CMC_extension* message_extensions;
} CMC_message;

/* Versions and user-interface ids. */
#define CMC_VERSION ((CMC_uint16)100)
#define CMC_NO_UI_ID ((CMC_ui_id)0)

/* Return codes. */
#define CMC_SUCCESS ((CMC_return_code)0)
/* The errors run from 1 to 37 without a gap. The type is unsigned, so test for failure with !=
   CMC_SUCCESS, never with < 0. */
#define CMC_E_AMBIGUOUS_RECIPIENT ((CMC_return_code)1)
#define CMC_E_ATTACHMENT_NOT_FOUND ((CMC_return_code)2)
#define CMC_E_ATTACHMENT_OPEN_FAILURE ((CMC_return_code)3)
#define CMC_E_ATTACHMENT_READ_FAILURE ((CMC_return_code)4)
#define CMC_E_ATTACHMENT_WRITE_FAILURE ((CMC_return_code)5)
#define CMC_E_COUNTED_STRING_UNSUPPORTED ((CMC_return_code)6)
#define CMC_E_DISK_FULL ((CMC_return_code)7)
#define CMC_E_FAILURE ((CMC_return_code)8)
#define CMC_E_INSUFFICIENT_MEMORY ((CMC_return_code)9)
#define CMC_E_INVALID_CONFIGURATION ((CMC_return_code)10)
#define CMC_E_INVALID_ENUM ((CMC_return_code)11)
#define CMC_E_INVALID_FLAG ((CMC_return_code)12)
#define CMC_E_INVALID_MEMORY ((CMC_return_code)13)
#define CMC_E_INVALID_MESSAGE_PARAMETER ((CMC_return_code)14)
#define CMC_E_INVALID_MESSAGE_REFERENCE ((CMC_return_code)15)
#define CMC_E_INVALID_PARAMETER ((CMC_return_code)16)
#define CMC_E_INVALID_SESSION_ID ((CMC_return_code)17)
#define CMC_E_INVALID_UI_ID ((CMC_return_code)18)
#define CMC_E_LOGON_FAILURE ((CMC_return_code)19)
#define CMC_E_MESSAGE_IN_USE ((CMC_return_code)20)
#define CMC_E_NOT_SUPPORTED ((CMC_return_code)21)
#define CMC_E_PASSWORD_REQUIRED ((CMC_return_code)22)
#define CMC_E_RECIPIENT_NOT_FOUND ((CMC_return_code)23)
#define CMC_E_SERVICE_UNAVAILABLE ((CMC_return_code)24)
#define CMC_E_TEXT_TOO_LARGE ((CMC_return_code)25)
#define CMC_E_TOO_MANY_FILES ((CMC_return_code)26)
#define CMC_E_TOO_MANY_RECIPIENTS ((CMC_return_code)27)
#define CMC_E_UNABLE_TO_NOT_MARK_AS_READ ((CMC_return_code)28)
#define CMC_E_UNRECOGNIZED_MESSAGE_TYPE ((CMC_return_code)29)
#define CMC_E_UNSUPPORTED_ACTION ((CMC_return_code)30)
#define CMC_E_UNSUPPORTED_CHARACTER_SET ((CMC_return_code)31)
/* Data extensions hang from the structures, function extensions are the last argument of a call;
   the latter have their own code below. */
#define CMC_E_UNSUPPORTED_DATA_EXT ((CMC_return_code)32)
#define CMC_E_UNSUPPORTED_FLAG ((CMC_return_code)33)
#define CMC_E_UNSUPPORTED_FUNCTION_EXT ((CMC_return_code)34)
#define CMC_E_UNSUPPORTED_VERSION ((CMC_return_code)35)
#define CMC_E_USER_CANCEL ((CMC_return_code)36)
#define CMC_E_USER_NOT_LOGGED_ON ((CMC_return_code)37)

/* The nine entry points, as function pointer types for binding by name. */
typedef CMC_return_code (*CMC_QUERY_CONFIGURATION)(CMC_session_id session, CMC_enum item, CMC_buffer reference,
                                                   CMC_extension* config_extensions);
/* Comes first: it writes the session id that the other calls take. No calling convention is named,
   so both sides must use the platform's default. */
typedef CMC_return_code (*CMC_LOGON)(CMC_string service, CMC_string user, CMC_string password, CMC_enum character_set,
                                     CMC_ui_id ui_id, CMC_uint16 caller_cmc_version, CMC_flags logon_flags,
                                     CMC_session_id* session, CMC_extension* logon_extensions);
typedef CMC_return_code (*CMC_LOGOFF)(CMC_session_id session, CMC_ui_id ui_id, CMC_flags logoff_flags,
                                      CMC_extension* logoff_extensions);
/* Releases what the library allocated for look-up, list and read results. The C library's free may
   belong to another heap and must not be used on them. */
typedef CMC_return_code (*CMC_FREE)(CMC_buffer memory);
/* count is read as well as written: the most entries wanted going in, the number found coming out. */
typedef CMC_return_code (*CMC_LOOK_UP)(CMC_session_id session, CMC_recipient* recipient_in, CMC_flags look_up_flags,
                                       CMC_ui_id ui_id, CMC_uint32* count, CMC_recipient** recipient_out,
                                       CMC_extension* look_up_extensions);
/* result is untyped, as this header declares no structure for a list entry. */
typedef CMC_return_code (*CMC_LIST)(CMC_session_id session, CMC_string message_type, CMC_flags list_flags,
                                    CMC_message_reference* seed, CMC_uint32* count, CMC_ui_id ui_id, void** result,
                                    CMC_extension* list_extensions);
typedef CMC_return_code (*CMC_SEND)(CMC_session_id session, CMC_message* message, CMC_flags send_flags, CMC_ui_id ui_id,
                                    CMC_extension* send_extensions);
/* The library allocates the message and stores its address through the double pointer; the caller
   hands it back to CMC_FREE. */
typedef CMC_return_code (*CMC_READ)(CMC_session_id session, CMC_message_reference* message_reference,
                                    CMC_flags read_flags, CMC_message** message, CMC_ui_id ui_id,
                                    CMC_extension* read_extensions);
/* Here message is a plain pointer, so unlike CMC_READ this call cannot hand back a newly allocated
   one through it. */
typedef CMC_return_code (*CMC_ACT_ON)(CMC_session_id session, CMC_message_reference* message_reference,
                                      CMC_enum operation, CMC_message* message, CMC_ui_id ui_id, CMC_flags act_on_flags,
                                      CMC_extension* act_on_extensions);

#ifdef __cplusplus
}
#endif

#endif
