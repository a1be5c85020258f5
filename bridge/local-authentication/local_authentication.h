/* Flat C interface of the local authentication bridge: opaque handles, integers, doubles, byte
 * buffers and NUL-terminated strings. Every export may be called from any thread; the blocking
 * evaluations wait at most 30 seconds. Strings and buffers handed out are freed with free(). */
#ifndef TALVORIN_LOCAL_AUTHENTICATION_H
#define TALVORIN_LOCAL_AUTHENTICATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LA_STATUS_INVALID_ARGUMENT = -10000,
  LA_STATUS_TIMED_OUT = -10001,
  LA_STATUS_BRIDGE_FAILED = -10002,
  LA_STATUS_UNKNOWN = -10099,
};

/* Platform error codes, the framework's own numbering. */
enum {
  LA_ERROR_AUTHENTICATION_FAILED = -1,
  LA_ERROR_USER_CANCEL = -2,
  LA_ERROR_SYSTEM_CANCEL = -4,
  LA_ERROR_PASSCODE_NOT_SET = -5,
  LA_ERROR_BIOMETRY_NOT_AVAILABLE = -6,
  LA_ERROR_BIOMETRY_NOT_ENROLLED = -7,
  LA_ERROR_INVALID_CONTEXT = -10,
  LA_ERROR_COMPANION_NOT_AVAILABLE = -11,
  LA_ERROR_NOT_INTERACTIVE = -1004,
};

enum {
  LA_POLICY_BIOMETRICS = 1,
  LA_POLICY_DEVICE_OWNER = 2,
  LA_POLICY_COMPANION = 3,
  LA_POLICY_BIOMETRICS_OR_COMPANION = 4,
  LA_POLICY_WRIST_DETECTION = 5,
};

enum { LA_BIOMETRY_NONE = 0, LA_BIOMETRY_FINGERPRINT = 1 };
enum { LA_CREDENTIAL_APPLICATION_PASSWORD = 0, LA_CREDENTIAL_SMART_CARD_PIN = -3 };

typedef struct LAContextHandle LAContextHandle;
typedef void (*la_evaluate_callback)(uint8_t success, const char* error_text, void* user);

int32_t la_error_copy_domain(char** out_domain, char** error_text);

int32_t la_context_new(LAContextHandle** out_context, char** error_text);
void la_context_release(LAContextHandle* context);
int32_t la_context_invalidate(LAContextHandle* context, char** error_text);
int32_t la_context_can_evaluate_policy(LAContextHandle* context, int32_t policy, uint8_t* out_can_evaluate,
                                       int32_t* out_error_code, char** out_error_description, char** error_text);
int32_t la_context_evaluate_policy(LAContextHandle* context, int32_t policy, const char* localized_reason,
                                   uint8_t* out_success, char** error_text);
void la_context_evaluate_policy_async(LAContextHandle* context, int32_t policy, const char* localized_reason,
                                      la_evaluate_callback callback, void* user);
int32_t la_context_evaluate_access_control(LAContextHandle* context, const void* access_control, int32_t operation,
                                           const char* localized_reason, uint8_t* out_success, char** error_text);
void la_context_evaluate_access_control_async(LAContextHandle* context, const void* access_control, int32_t operation,
                                              const char* localized_reason, la_evaluate_callback callback, void* user);
int32_t la_context_get_localized_fallback_title(LAContextHandle* context, char** out_title, char** error_text);
int32_t la_context_set_localized_fallback_title(LAContextHandle* context, const char* title, char** error_text);
int32_t la_context_get_localized_cancel_title(LAContextHandle* context, char** out_title, char** error_text);
int32_t la_context_set_localized_cancel_title(LAContextHandle* context, const char* title, char** error_text);
int32_t la_context_get_localized_reason(LAContextHandle* context, char** out_reason, char** error_text);
int32_t la_context_set_localized_reason(LAContextHandle* context, const char* reason, char** error_text);
int32_t la_context_get_touch_id_authentication_allowable_reuse_duration(LAContextHandle* context, double* out_seconds,
                                                                        char** error_text);
int32_t la_context_set_touch_id_authentication_allowable_reuse_duration(LAContextHandle* context, double seconds,
                                                                        char** error_text);
double la_context_get_touch_id_authentication_maximum_allowable_reuse_duration(void);
int32_t la_context_get_interaction_not_allowed(LAContextHandle* context, uint8_t* out_flag, char** error_text);
int32_t la_context_set_interaction_not_allowed(LAContextHandle* context, uint8_t flag, char** error_text);
int32_t la_context_get_biometry_type(LAContextHandle* context, int32_t* out_kind, char** error_text);
int32_t la_context_set_credential(LAContextHandle* context, const uint8_t* bytes, size_t length, int32_t kind,
                                  uint8_t has_credential, uint8_t* out_accepted, char** error_text);
int32_t la_context_is_credential_set(LAContextHandle* context, int32_t kind, uint8_t* out_is_set, char** error_text);

int32_t la_context_get_evaluated_policy_domain_state(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                     char** error_text);
int32_t la_context_get_domain_state_hash(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                         char** error_text);
int32_t la_context_get_domain_state_biometry_type(LAContextHandle* context, int32_t* out_kind, char** error_text);
int32_t la_context_get_domain_state_biometry_hash(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                  char** error_text);
int32_t la_context_get_domain_state_companion_types(LAContextHandle* context, int32_t** out_kinds, size_t* out_count,
                                                    char** error_text);
int32_t la_context_get_domain_state_companion_hash(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                   char** error_text);
int32_t la_context_get_domain_state_companion_hash_for_type(LAContextHandle* context, int32_t kind, uint8_t** out_bytes,
                                                            size_t* out_length, char** error_text);

#ifdef __cplusplus
}
#endif

#endif
