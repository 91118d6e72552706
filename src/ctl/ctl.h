// tarnwickctl: moving and keeping the service's records.
//
//   tarnwickctl copy   -from-store KIND -from-addr ADDR [-from-user U] [-from-pass-file F]
//                      -to-store KIND -to-addr ADDR [-to-user U] [-to-pass-file F] [-overwrite]
//   tarnwickctl verify (the -from-* and -to-* flags of copy, or -from-* and -to-file EXPORT)
//   tarnwickctl export -store KIND -storeaddr ADDR [-storeuser U] [-o FILE]
//   tarnwickctl import -store KIND -storeaddr ADDR [-storeuser U] [-i FILE] [-overwrite]
//   tarnwickctl count  -store KIND -storeaddr ADDR [-storeuser U]
//   tarnwickctl revoke -store KIND -storeaddr ADDR [-storeuser U] NAME
//   tarnwickctl delete -store KIND -storeaddr ADDR [-storeuser U] NAME
//   tarnwickctl revoke|delete -admin URL [-admin-token-file F] NAME
//
// Passwords never come from the command line: the single-store commands
// read STOREPASS, else the file TARNWICK_STOREPASS_FILE names; copy and
// verify read -from-pass-file and -to-pass-file. The single-store commands
// take -store, -storeaddr and -storeuser from STORE, STOREADDR and
// STOREUSER when the flags are not given, so /etc/default/tarnwick serves
// the tool as it serves the service. The admin token comes from
// -admin-token-file, else from the file TARNWICK_ADMIN_TOKEN_FILE names.
//
// Exit status: 0 when the command did all it was asked (every record
// copied or already there; two stores or a store and an export alike); 1
// on conflicts, differences or errors, with a summary on standard error
// either way; 2 for a command line that cannot be run (then with the
// usage).
#pragma once

namespace ctl {

int Main(int argc, char** argv);

}  // namespace ctl
