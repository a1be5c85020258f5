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

/* These values lie well below the lowest platform code, -1004, so a single int32_t can carry a
   code from either set without a clash. */
enum {
  LA_STATUS_INVALID_ARGUMENT = -10000,
  LA_STATUS_TIMED_OUT = -10001,
  LA_STATUS_BRIDGE_FAILED = -10002,
  LA_STATUS_UNKNOWN = -10099,
};

/* Platform error codes, the framework's own numbering. */
enum {
  /* The fingerprint code returns this for a finger that doesn't match and for a final reader
     status it doesn't know. The values are written out because the numbering has gaps, such as -3,
     -8 and -9; don't renumber them. */
  LA_ERROR_AUTHENTICATION_FAILED = -1,
  /* Also used when a fingerprint verification reaches its deadline, with a different text. */
  LA_ERROR_USER_CANCEL = -2,
  /* What a fingerprint verification reports when its stop token is triggered. */
  LA_ERROR_SYSTEM_CANCEL = -4,
  LA_ERROR_PASSCODE_NOT_SET = -5,
  /* Covers several fingerprint failures: no system bus, no default reader, a reader claimed by
     another program, a scan that won't start and a reader that disconnects. The accompanying text
     narrows it down. */
  LA_ERROR_BIOMETRY_NOT_AVAILABLE = -6,
  LA_ERROR_BIOMETRY_NOT_ENROLLED = -7,
  /* A fingerprint verification gives this both when the context was invalidated before it began
     and when that happens during the scan. */
  LA_ERROR_INVALID_CONTEXT = -10,
  LA_ERROR_COMPANION_NOT_AVAILABLE = -11,
  /* Returned by a fingerprint verification before it opens a bus connection, when the context
     doesn't allow interaction. */
  LA_ERROR_NOT_INTERACTIVE = -1004,
};

enum {
  /* Separate choices, not bit flags: LA_POLICY_COMPANION is 3, which doesn't mean 1 and 2
     combined, and biometrics or companion has its own value, 4. */
  LA_POLICY_BIOMETRICS = 1,
  LA_POLICY_DEVICE_OWNER = 2,
  LA_POLICY_COMPANION = 3,
  LA_POLICY_BIOMETRICS_OR_COMPANION = 4,
  LA_POLICY_WRIST_DETECTION = 5,
};

enum { LA_BIOMETRY_NONE = 0, LA_BIOMETRY_FINGERPRINT = 1 };
/* Zero is a real kind here, the application password, so it can't stand for "no kind". The -3
   shares its value with no LA_ERROR_ code. */
enum { LA_CREDENTIAL_APPLICATION_PASSWORD = 0, LA_CREDENTIAL_SMART_CARD_PIN = -3 };

/* Declared but not defined here, so callers can hold a pointer to it but can't copy it or learn
   its size. */
typedef struct LAContextHandle LAContextHandle;
/* `success` is one byte rather than a C++ bool, so that C callers and other languages agree on its
   size. */
typedef void (*la_evaluate_callback)(uint8_t success, const char* error_text, void* user);

/* Takes no context, so the domain can be asked for before one is made. */
int32_t la_error_copy_domain(char** out_domain, char** error_text);

/* The new handle comes back through the pointer because the return value carries the status. Pair
   it with la_context_release. */
int32_t la_context_new(LAContextHandle** out_context, char** error_text);
void la_context_release(LAContextHandle* context);
/* Separate from releasing: the handle still has to be given back with la_context_release. A
   running fingerprint verification looks at its context's invalidated flag about every 100 ms, and
   ends when it finds it set. */
int32_t la_context_invalidate(LAContextHandle* context, char** error_text);
/* There are two error channels. out_error_code and out_error_description go with the answer about
   the policy, while the return value and error_text are the pair that other exports use too. */
int32_t la_context_can_evaluate_policy(LAContextHandle* context, int32_t policy, uint8_t* out_can_evaluate,
                                       int32_t* out_error_code, char** out_error_description, char** error_text);
/* Blocks the calling thread while the person is being asked, so keep it off a thread that runs a
   user interface loop. */
int32_t la_context_evaluate_policy(LAContextHandle* context, int32_t policy, const char* localized_reason,
                                   uint8_t* out_success, char** error_text);
/* There is no return value and no error_text, so the callback is where the caller learns the
   outcome. Whatever `user` points to must stay valid until the callback has run. */
void la_context_evaluate_policy_async(LAContextHandle* context, int32_t policy, const char* localized_reason,
                                      la_evaluate_callback callback, void* user);
/* access_control is an untyped pointer, so the compiler can't catch a wrong object being passed;
   the caller must get it right. */
int32_t la_context_evaluate_access_control(LAContextHandle* context, const void* access_control, int32_t operation,
                                           const char* localized_reason, uint8_t* out_success, char** error_text);
void la_context_evaluate_access_control_async(LAContextHandle* context, const void* access_control, int32_t operation,
                                              const char* localized_reason, la_evaluate_callback callback, void* user);
int32_t la_context_get_localized_fallback_title(LAContextHandle* context, char** out_title, char** error_text);
int32_t la_context_set_localized_fallback_title(LAContextHandle* context, const char* title, char** error_text);
int32_t la_context_get_localized_cancel_title(LAContextHandle* context, char** out_title, char** error_text);
/* A fingerprint verification copies the context's cancel title when it starts, so a change made
   during a scan doesn't reach the window on screen. With no title set, the button reads "Cancel". */
int32_t la_context_set_localized_cancel_title(LAContextHandle* context, const char* title, char** error_text);
int32_t la_context_get_localized_reason(LAContextHandle* context, char** out_reason, char** error_text);
/* Like the cancel title, the context's stored reason is copied at the start of a fingerprint
   verification and shown unchanged until it ends. */
int32_t la_context_set_localized_reason(LAContextHandle* context, const char* reason, char** error_text);
int32_t la_context_get_touch_id_authentication_allowable_reuse_duration(LAContextHandle* context, double* out_seconds,
                                                                        char** error_text);
int32_t la_context_set_touch_id_authentication_allowable_reuse_duration(LAContextHandle* context, double seconds,
                                                                        char** error_text);
/* Returns the number directly and takes no context, so there is no status to check, unlike the
   getter and setter of the duration itself. */
double la_context_get_touch_id_authentication_maximum_allowable_reuse_duration(void);
int32_t la_context_get_interaction_not_allowed(LAContextHandle* context, uint8_t* out_flag, char** error_text);
/* A fingerprint verification reads this setting once, before it starts, so turning it on during a
   scan doesn't end that scan. */
int32_t la_context_set_interaction_not_allowed(LAContextHandle* context, uint8_t flag, char** error_text);
int32_t la_context_get_biometry_type(LAContextHandle* context, int32_t* out_kind, char** error_text);
/* The length is passed separately, so the credential may contain zero bytes. has_credential tells
   an absent credential from an empty one of length 0, and out_accepted reports the answer apart
   from the status. */
int32_t la_context_set_credential(LAContextHandle* context, const uint8_t* bytes, size_t length, int32_t kind,
                                  uint8_t has_credential, uint8_t* out_accepted, char** error_text);
int32_t la_context_is_credential_set(LAContextHandle* context, int32_t kind, uint8_t* out_is_set, char** error_text);

/* The bytes are binary and have no terminator, so out_length is the one way to know where they
   end. */
int32_t la_context_get_evaluated_policy_domain_state(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                     char** error_text);
int32_t la_context_get_domain_state_hash(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                         char** error_text);
int32_t la_context_get_domain_state_biometry_type(LAContextHandle* context, int32_t* out_kind, char** error_text);
int32_t la_context_get_domain_state_biometry_hash(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                  char** error_text);
/* out_count counts elements, not bytes: a count of 2 means two int32_t values, 8 bytes in all. The
   array is one buffer, freed once. */
int32_t la_context_get_domain_state_companion_types(LAContextHandle* context, int32_t** out_kinds, size_t* out_count,
                                                    char** error_text);
int32_t la_context_get_domain_state_companion_hash(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                   char** error_text);
/* Takes one kind as input, where the call above takes none. The kinds to ask about come from
   la_context_get_domain_state_companion_types. */
int32_t la_context_get_domain_state_companion_hash_for_type(LAContextHandle* context, int32_t kind, uint8_t** out_bytes,
                                                            size_t* out_length, char** error_text);

/* Rights and the right store. A right's state: */
enum { LA_RIGHT_STATE_UNKNOWN = 0, LA_RIGHT_STATE_AUTHORIZING = 1, LA_RIGHT_STATE_AUTHORIZED = 2, LA_RIGHT_STATE_NOT_AUTHORIZED = 3 };

/* Each handle is a type of its own, so passing a persisted right where a plain right is expected
   is a type error rather than a silent mix-up. */
typedef struct LAAuthenticationRequirementHandle LAAuthenticationRequirementHandle;
typedef struct LABiometryFallbackRequirementHandle LABiometryFallbackRequirementHandle;
typedef struct LARightHandle LARightHandle;
typedef struct LARightStoreHandle LARightStoreHandle;
typedef struct LAPersistedRightHandle LAPersistedRightHandle;
typedef struct LASecretHandle LASecretHandle;
typedef struct LAPrivateKeyHandle LAPrivateKeyHandle;
typedef struct LAPublicKeyHandle LAPublicKeyHandle;

int32_t la_authentication_requirement_default(LAAuthenticationRequirementHandle** out_requirement, char** error_text);
int32_t la_authentication_requirement_biometry(LAAuthenticationRequirementHandle** out_requirement, char** error_text);
int32_t la_authentication_requirement_biometry_current_set(LAAuthenticationRequirementHandle** out_requirement,
                                                           char** error_text);
/* The fallback handle has to be created first, with one of the la_biometry_fallback_requirement_
   functions, and has a release function separate from that of the requirement made here. */
int32_t la_authentication_requirement_biometry_with_fallback(LABiometryFallbackRequirementHandle* fallback,
                                                             LAAuthenticationRequirementHandle** out_requirement,
                                                             char** error_text);
void la_authentication_requirement_release(LAAuthenticationRequirementHandle* requirement);
int32_t la_biometry_fallback_requirement_default(LABiometryFallbackRequirementHandle** out_fallback, char** error_text);
int32_t la_biometry_fallback_requirement_device_passcode(LABiometryFallbackRequirementHandle** out_fallback,
                                                         char** error_text);
void la_biometry_fallback_requirement_release(LABiometryFallbackRequirementHandle* fallback);

int32_t la_right_new(LARightHandle** out_right, char** error_text);
int32_t la_right_new_with_requirement(LAAuthenticationRequirementHandle* requirement, LARightHandle** out_right,
                                      char** error_text);
void la_right_release(LARightHandle* right);
int32_t la_right_get_state(LARightHandle* right, int32_t* out_state, char** error_text);
/* The tag comes back through a pointer because each int64_t is a possible tag, which leaves no
   value free to signal a failure. */
int32_t la_right_get_tag(LARightHandle* right, int64_t* out_tag, char** error_text);
int32_t la_right_set_tag(LARightHandle* right, int64_t tag, char** error_text);
/* Unlike la_context_evaluate_policy, this has no out_success, so a refusal can show only in the
   return value and error_text. */
int32_t la_right_authorize(LARightHandle* right, const char* localized_reason, char** error_text);
int32_t la_right_check_can_authorize(LARightHandle* right, char** error_text);
int32_t la_right_deauthorize(LARightHandle* right, char** error_text);

/* Gives back the handle. Taking the right out of the store is a different step, done with the
   la_right_store_remove_ functions. */
void la_persisted_right_release(LAPersistedRightHandle* right);
int32_t la_persisted_right_get_state(LAPersistedRightHandle* right, int32_t* out_state, char** error_text);
int32_t la_persisted_right_get_tag(LAPersistedRightHandle* right, int64_t* out_tag, char** error_text);
int32_t la_persisted_right_set_tag(LAPersistedRightHandle* right, int64_t tag, char** error_text);
int32_t la_persisted_right_authorize(LAPersistedRightHandle* right, const char* localized_reason, char** error_text);
int32_t la_persisted_right_check_can_authorize(LAPersistedRightHandle* right, char** error_text);
int32_t la_persisted_right_deauthorize(LAPersistedRightHandle* right, char** error_text);
/* The key is a handle of its own, given back with la_private_key_release and not together with the
   right. */
int32_t la_persisted_right_get_key(LAPersistedRightHandle* right, LAPrivateKeyHandle** out_key, char** error_text);
int32_t la_persisted_right_get_secret(LAPersistedRightHandle* right, LASecretHandle** out_secret, char** error_text);

int32_t la_right_store_shared(LARightStoreHandle** out_store, char** error_text);
void la_right_store_release(LARightStoreHandle* store);
int32_t la_right_store_right_for_identifier(LARightStoreHandle* store, const char* identifier,
                                            LAPersistedRightHandle** out_right, char** error_text);
/* Takes a plain right and hands back a persisted one of another type, so the caller then has two
   handles, each with its own release function. */
int32_t la_right_store_save_right(LARightStoreHandle* store, LARightHandle* right, const char* identifier,
                                  LAPersistedRightHandle** out_right, char** error_text);
/* The secret is passed with its length and may contain zero bytes. It is read back through
   la_persisted_right_get_secret and la_secret_load_data. */
int32_t la_right_store_save_right_with_secret(LARightStoreHandle* store, LARightHandle* right, const char* identifier,
                                              const uint8_t* secret, size_t secret_length,
                                              LAPersistedRightHandle** out_right, char** error_text);
int32_t la_right_store_remove_right(LARightStoreHandle* store, LAPersistedRightHandle* right, char** error_text);
/* Needs just the identifier, so a right can be removed without first fetching a handle to it. */
int32_t la_right_store_remove_right_for_identifier(LARightStoreHandle* store, const char* identifier,
                                                   char** error_text);
int32_t la_right_store_remove_all_rights(LARightStoreHandle* store, char** error_text);

/* Secrets and keys of persisted rights. */
int32_t la_secret_load_data(LASecretHandle* secret, uint8_t** out_bytes, size_t* out_length, char** error_text);
void la_secret_release(LASecretHandle* secret);
int32_t la_private_key_get_public_key(LAPrivateKeyHandle* key, LAPublicKeyHandle** out_key, char** error_text);
/* The answer arrives in out_flag, apart from the status. Ask with the same algorithm string that
   will go to la_private_key_sign_data, since the answer is for that algorithm alone. */
int32_t la_private_key_can_sign_using_algorithm(LAPrivateKeyHandle* key, const char* algorithm, uint8_t* out_flag,
                                                char** error_text);
int32_t la_private_key_sign_data(LAPrivateKeyHandle* key, const uint8_t* data, size_t length, const char* algorithm,
                                 uint8_t** out_bytes, size_t* out_length, char** error_text);
int32_t la_private_key_can_decrypt_using_algorithm(LAPrivateKeyHandle* key, const char* algorithm, uint8_t* out_flag,
                                                   char** error_text);
int32_t la_private_key_decrypt_data(LAPrivateKeyHandle* key, const uint8_t* data, size_t length, const char* algorithm,
                                    uint8_t** out_bytes, size_t* out_length, char** error_text);
int32_t la_private_key_can_exchange_keys_using_algorithm(LAPrivateKeyHandle* key, const char* algorithm,
                                                         uint8_t* out_flag, char** error_text);
/* The peer's key is given as raw bytes, not as an LAPublicKeyHandle, so it can come from another
   process or machine. has_shared_info tells missing shared info from info of length 0. */
int32_t la_private_key_exchange_keys_with_public_key(LAPrivateKeyHandle* key, const uint8_t* peer, size_t peer_length,
                                                     const char* algorithm, int64_t requested_size,
                                                     const uint8_t* shared_info, size_t shared_info_length,
                                                     uint8_t has_shared_info, uint8_t** out_bytes, size_t* out_length,
                                                     char** error_text);
void la_private_key_release(LAPrivateKeyHandle* key);
int32_t la_public_key_export_bytes(LAPublicKeyHandle* key, uint8_t** out_bytes, size_t* out_length, char** error_text);
int32_t la_public_key_can_encrypt_using_algorithm(LAPublicKeyHandle* key, const char* algorithm, uint8_t* out_flag,
                                                  char** error_text);
int32_t la_public_key_encrypt_data(LAPublicKeyHandle* key, const uint8_t* data, size_t length, const char* algorithm,
                                   uint8_t** out_bytes, size_t* out_length, char** error_text);
int32_t la_public_key_can_verify_using_algorithm(LAPublicKeyHandle* key, const char* algorithm, uint8_t* out_flag,
                                                 char** error_text);
/* There is no output flag for the verdict, so a signature that doesn't verify can show only in the
   return value and error_text. Check the return value before trusting the data. */
int32_t la_public_key_verify_data(LAPublicKeyHandle* key, const uint8_t* data, size_t length, const uint8_t* signature,
                                  size_t signature_length, const char* algorithm, char** error_text);
void la_public_key_release(LAPublicKeyHandle* key);

/* The current user's authentication environment. */
typedef struct LAEnvironmentHandle LAEnvironmentHandle;
typedef struct LAEnvironmentStateHandle LAEnvironmentStateHandle;
typedef struct LAEnvironmentMechanismHandle LAEnvironmentMechanismHandle;
typedef struct LAEnvironmentObserverHandle LAEnvironmentObserverHandle;
/* Receives the state from before the change. To compare it with the present one, call
   la_environment_get_state on the environment passed in. */
typedef void (*la_environment_changed_callback)(void* context, LAEnvironmentHandle* environment,
                                                LAEnvironmentStateHandle* old_state);
typedef void (*la_environment_release_callback)(void* context);

int32_t la_environment_current_user(LAEnvironmentHandle** out_environment, char** error_text);
void la_environment_release(LAEnvironmentHandle* environment);
int32_t la_environment_get_state(LAEnvironmentHandle* environment, LAEnvironmentStateHandle** out_state,
                                 char** error_text);
int32_t la_environment_add_observer(LAEnvironmentHandle* environment, LAEnvironmentObserverHandle* observer,
                                    char** error_text);
int32_t la_environment_remove_observer(LAEnvironmentHandle* environment, LAEnvironmentObserverHandle* observer,
                                       char** error_text);
/* Takes no environment: la_environment_add_observer ties the observer to one, and removing it
   needs this same handle. `context` is an untyped pointer meant for both callbacks, so they must
   agree on what it points to. */
int32_t la_environment_observer_new(la_environment_changed_callback changed, la_environment_release_callback release,
                                    void* context, LAEnvironmentObserverHandle** out_observer, char** error_text);
void la_environment_observer_release(LAEnvironmentObserverHandle* observer);

int32_t la_environment_state_get_biometry(LAEnvironmentStateHandle* state, LAEnvironmentMechanismHandle** out_mechanism,
                                          char** error_text);
int32_t la_environment_state_get_user_password(LAEnvironmentStateHandle* state,
                                               LAEnvironmentMechanismHandle** out_mechanism, char** error_text);
/* Use the count together with la_environment_state_get_companion_at on the same state handle; a
   state fetched later may list different companions. */
int32_t la_environment_state_get_companion_count(LAEnvironmentStateHandle* state, int64_t* out_count,
                                                 char** error_text);
int32_t la_environment_state_get_companion_at(LAEnvironmentStateHandle* state, int64_t index,
                                              LAEnvironmentMechanismHandle** out_mechanism, char** error_text);
int32_t la_environment_state_get_all_mechanism_count(LAEnvironmentStateHandle* state, int64_t* out_count,
                                                     char** error_text);
int32_t la_environment_state_get_all_mechanism_at(LAEnvironmentStateHandle* state, int64_t index,
                                                  LAEnvironmentMechanismHandle** out_mechanism, char** error_text);
void la_environment_state_release(LAEnvironmentStateHandle* state);

/* One handle type serves biometry, companion and password mechanisms alike, so the compiler can't
   tell them apart. Calls with a kind in their name, such as _biometry_ or _companion_, are meant
   for a mechanism of that kind. */
int32_t la_environment_mechanism_get_is_usable(LAEnvironmentMechanismHandle* mechanism, uint8_t* out_flag,
                                               char** error_text);
int32_t la_environment_mechanism_get_localized_name(LAEnvironmentMechanismHandle* mechanism, char** out_text,
                                                    char** error_text);
int32_t la_environment_mechanism_get_icon_system_name(LAEnvironmentMechanismHandle* mechanism, char** out_text,
                                                      char** error_text);
int32_t la_environment_mechanism_biometry_get_biometry_type(LAEnvironmentMechanismHandle* mechanism, int32_t* out_kind,
                                                            char** error_text);
int32_t la_environment_mechanism_biometry_get_is_enrolled(LAEnvironmentMechanismHandle* mechanism, uint8_t* out_flag,
                                                          char** error_text);
int32_t la_environment_mechanism_biometry_get_is_locked_out(LAEnvironmentMechanismHandle* mechanism,
                                                            uint8_t* out_flag, char** error_text);
int32_t la_environment_mechanism_biometry_get_state_hash(LAEnvironmentMechanismHandle* mechanism, uint8_t** out_bytes,
                                                         size_t* out_length, char** error_text);
int32_t la_environment_mechanism_biometry_get_built_in_sensor_inaccessible(LAEnvironmentMechanismHandle* mechanism,
                                                                           uint8_t* out_flag, char** error_text);
int32_t la_environment_mechanism_companion_get_type(LAEnvironmentMechanismHandle* mechanism, int32_t* out_kind,
                                                    char** error_text);
int32_t la_environment_mechanism_companion_get_state_hash(LAEnvironmentMechanismHandle* mechanism,
                                                          uint8_t** out_bytes, size_t* out_length, char** error_text);
int32_t la_environment_mechanism_user_password_get_is_set(LAEnvironmentMechanismHandle* mechanism, uint8_t* out_flag,
                                                          char** error_text);
void la_environment_mechanism_release(LAEnvironmentMechanismHandle* mechanism);

#ifdef __cplusplus
}
#endif

#endif
