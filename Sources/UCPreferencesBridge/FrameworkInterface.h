#pragma once

// The C interface through which the preferences reader reaches the Universal Control framework
// library: classes and methods looked up by name, a method's argument count and return-type
// encoding, and calls. The library lets nothing throw across this boundary; where the framework
// raises, the function fills in `raise` instead (and then returns null or zero).

#ifdef __cplusplus
extern "C" {
#endif

// A class or an object of the framework; null stands for none.
typedef const struct zd_rt_entity* zd_rt_id;
typedef const struct zd_rt_method_entry* zd_rt_method;

typedef struct zd_rt_raise {
    int raised;    // non-zero: the function raised
    char* reason;  // the raise's reason, or null; the caller releases it with zd_rt_free
} zd_rt_raise;

typedef struct zd_rt_value {
    zd_rt_id object;  // what an object-returning method gave
    long long scalar; // what a scalar-returning method gave
} zd_rt_value;

// The class of that name.
typedef zd_rt_id (*zd_rt_class_named_fn)(const char* name, zd_rt_raise* raise);
// Whether the class answers the class method.
typedef int (*zd_rt_class_responds_fn)(zd_rt_id cls, const char* selector, zd_rt_raise* raise);
// The class of an object (null for null).
typedef zd_rt_id (*zd_rt_object_class_fn)(zd_rt_id object, zd_rt_raise* raise);
// The instance method of a class, or null.
typedef zd_rt_method (*zd_rt_instance_method_fn)(zd_rt_id cls, const char* selector, zd_rt_raise* raise);
// Arguments of a method, receiver and selector counted.
typedef unsigned (*zd_rt_method_arguments_fn)(zd_rt_method method);
// A copy of the method's return-type encoding, or null when it cannot be read; released with zd_rt_free.
typedef char* (*zd_rt_method_copy_return_type_fn)(zd_rt_method method);
// Calls the method of the receiver (a class for class methods).
typedef zd_rt_value (*zd_rt_send_fn)(zd_rt_id receiver, const char* selector, zd_rt_raise* raise);
typedef void (*zd_rt_free_fn)(void* memory);

#ifdef __cplusplus
}
#endif
