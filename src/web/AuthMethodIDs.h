// The numeric IDs of the log-on methods. A session records the ID of the
// method that opened it, the request names the IDs it allows, and each
// method registers under its ID (AuthMethod.h); all of them take the IDs
// from here.
#pragma once

enum AuthMethodID : int {
    kMethodNone = 0,                  // "none"
    kMethodTuvikAdmin = 3,            // "tuvikadmin"
    kMethodClusterUser = 4,           // "clusteruser"
    kMethodRestorePassword = 5,       // "restorepassword"
    kMethodRestoreAuthMPassword = 6,  // "restoreauthmpassword"
    kMethodRegistration = 7,          // "registration"
    kMethodVEUser = 11,               // "veuser"
    kMethodVMUser = 12,               // "vmuser"
    kMethodSso = 13,                  // "sso"
};
