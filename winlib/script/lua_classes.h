/*
 * Shared declarations for the script bindings: the class names the scripts see and the method
 * tables each binding file defines. A binding passes its class name when it makes an object, when
 * it checks the instance a method is called on, and when it clears that instance at __gc. Classes
 * with instances pair a method table with a factory table.
 */
#pragma once

#include "kqui.h"

namespace kq::script {

// Class names the scripts see, and the method tables behind every global
// object and class. Each table ends with an entry without a name.
inline constexpr char md5_class[] = "kq.crypto.md5";
inline constexpr char aes_class[] = "kq.crypto.aes";
inline constexpr char config_class[] = "kq.config.config";
// Objects of this class count references, so one can outlive its __gc until its running request
// ends or is closed.
inline constexpr char asyn_http_class[] = "kq.win32.net.asyn_http";
inline constexpr char asyn_http_file_class[] = "kq.win32.net.asyn_http_file";
inline constexpr char asyn_http_file_in_thread_class[] = "kq.win32.net.asyn_http_file_in_thread";

extern const KQLRT_METHOD url_utility_methods[];
extern const KQLRT_METHOD base64_methods[];
extern const KQLRT_METHOD md5_methods[];
extern const KQLRT_METHOD md5_factory_methods[];
extern const KQLRT_METHOD aes_methods[];
extern const KQLRT_METHOD aes_factory_methods[];
extern const KQLRT_METHOD path_utility_methods[];
extern const KQLRT_METHOD file_utility_methods[];
extern const KQLRT_METHOD disk_utility_methods[];
extern const KQLRT_METHOD dir_utility_methods[];
extern const KQLRT_METHOD version_utility_methods[];
extern const KQLRT_METHOD shell_utility_methods[];
extern const KQLRT_METHOD peerid_methods[];
extern const KQLRT_METHOD quillon_url_methods[];
extern const KQLRT_METHOD config_methods[];
extern const KQLRT_METHOD config_factory_methods[];
extern const KQLRT_METHOD asyn_http_methods[];
extern const KQLRT_METHOD asyn_http_factory_methods[];
extern const KQLRT_METHOD asyn_http_file_methods[];
extern const KQLRT_METHOD asyn_http_file_factory_methods[];
extern const KQLRT_METHOD asyn_http_file_in_thread_methods[];
extern const KQLRT_METHOD asyn_http_file_in_thread_factory_methods[];

}  // namespace kq::script
