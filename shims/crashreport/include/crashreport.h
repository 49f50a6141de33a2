// Minimal crash-report client: reference-counted values, events and one process-wide client
// that stores each captured event on disk and uploads it in the background.
//
// The calls are shaped like the usual native crash-reporting SDK so that the report code above
// stays a thin layer. Everything a capture does is local (one file written and synced); the
// network is touched only by the client's sender thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One value handle. A null handle (`ptr == nullptr`) is the null value; every other handle owns
// references counted by the value itself.
union sentry_value_u {
    void* ptr;
    std::uint64_t bits;
};
using sentry_value_t = sentry_value_u;

enum sentry_level_e {
    SENTRY_LEVEL_DEBUG = -1,
    SENTRY_LEVEL_INFO = 0,
    SENTRY_LEVEL_WARNING = 1,
    SENTRY_LEVEL_ERROR = 2,
    SENTRY_LEVEL_FATAL = 3,
};
using sentry_level_t = sentry_level_e;

struct sentry_uuid_s {
    char bytes[16];
};
using sentry_uuid_t = sentry_uuid_s;

struct sentry_options_s;
using sentry_options_t = sentry_options_s;

using sentry_logger_function_t = void (*)(sentry_level_t level, const char* message, va_list args,
                                          void* userdata);

// Values.
sentry_value_t sentry_value_new_null();
sentry_value_t sentry_value_new_object();
sentry_value_t sentry_value_new_list();
sentry_value_t sentry_value_new_string(const char* text);
sentry_value_t sentry_value_new_int32(std::int32_t value);
// An event object: a fresh "event_id" and a "timestamp".
sentry_value_t sentry_value_new_event();
// A stack-trace object over instruction addresses given innermost first.
sentry_value_t sentry_value_new_stacktrace(void** ips, std::size_t len);
sentry_value_t sentry_value_new_exception(const char* type, const char* value);

void sentry_value_incref(sentry_value_t value);
void sentry_value_decref(sentry_value_t value);
// The reference count of the value, 0 for the null value.
std::size_t sentry_value_refcount(sentry_value_t value);
bool sentry_value_is_null(sentry_value_t value);

// Take over the one reference of `value`, also on failure. Return 0 on success.
int sentry_value_set_by_key(sentry_value_t object, const char* key, sentry_value_t value);
int sentry_value_append(sentry_value_t list, sentry_value_t value);
// Borrowed member or element; the null value when there is none.
sentry_value_t sentry_value_get_by_key(sentry_value_t object, const char* key);
sentry_value_t sentry_value_get_by_index(sentry_value_t list, std::size_t index);
std::size_t sentry_value_get_length(sentry_value_t value);
// The text of a string value, "" otherwise; valid while the value lives.
const char* sentry_value_as_string(sentry_value_t value);

// JSON text of the value, released with sentry_free.
char* sentry_value_to_json(sentry_value_t value);
void sentry_free(void* ptr);

// Appends the exception (taking its reference) to the event's "exception"."values" list.
void sentry_event_add_exception(sentry_value_t event, sentry_value_t exception);

// Options; sentry_init takes them over whatever it returns.
sentry_options_t* sentry_options_new();
void sentry_options_free(sentry_options_t* options);
void sentry_options_set_dsn(sentry_options_t* options, const char* dsn);
void sentry_options_set_release(sentry_options_t* options, const char* release);
void sentry_options_set_environment(sentry_options_t* options, const char* environment);
void sentry_options_set_symbolize_stacktraces(sentry_options_t* options, int on);
void sentry_options_set_debug(sentry_options_t* options, int on);
void sentry_options_set_logger(sentry_options_t* options, sentry_logger_function_t function,
                               void* userdata);
void sentry_options_set_database_path(sentry_options_t* options, const char* path);
// Bounds of one upload attempt; defaults 10000 ms to connect and 30000 ms in all.
void sentry_options_set_transport_timeouts(sentry_options_t* options, long connect_ms,
                                           long total_ms);
// Bounds of the events waiting to be sent; when a new event passes either, the oldest are
// dropped. Defaults 100 events and 8 MiB; 0 leaves a bound as it is.
void sentry_options_set_queue_limits(sentry_options_t* options, size_t max_events,
                                     size_t max_bytes);

// Starts the process-wide client: makes the database directory and starts the sender.
// Returns 0 on success.
int sentry_init(sentry_options_t* options);
// Stops the sender without waiting for the network; waiting events stay on disk for the next
// start. Returns 0.
int sentry_close();

void sentry_set_tag(const char* key, const char* value);
// Takes over the reference of `user`.
void sentry_set_user(sentry_value_t user);

// Fills in the client's release, environment, tags and user, writes the event into the
// database directory (synced) and wakes the sender. Takes over the reference of `event`.
// Returns the event id; the nil id when no client runs or the event could not be stored.
sentry_uuid_t sentry_capture_event(sentry_value_t event);

sentry_uuid_t sentry_uuid_nil();
bool sentry_uuid_is_nil(const sentry_uuid_t* uuid);
// Writes 36 characters and a terminating NUL into `out`, which holds at least 37.
void sentry_uuid_as_string(const sentry_uuid_t* uuid, char out[37]);
