// Gateway handlers for folder transfers.
//
// "folder_upload" (POST, body read as it arrives, at most 64 MiB) reads the
// gzip-compressed tar and appends one line to DIR/uploads.jsonl:
//   {"path", "bytes" (compressed), "entries": [{"name", "type", "size",
//    "mode", "sha256", "pax"}], "error"}
// and answers {"folder", "path": "shared/NAME", "files", "imported": false}.
// Params: "status" (another status, with {"message": "refused"}).
//
// "folder_download" answers an archive made by the program's own writer:
//   "files": [{"name", "data" (text; or "fill": N bytes of "x"), "mode"
//             (0644), "type": "file" (default), "dir", "symlink",
//             "hardlink", "fifo", "char", "block", "other" (type 'Z');
//             "link" (target);
//             "digest": a value to send instead of the content's, or
//             "none" for no record; "upper": true for capitals}]
//   "uploaded": NAME  the files of the last upload of NAME instead
//   "links": N more symbolic links "l0".."lN-1" pointing to "/etc/passwd"
//   "huge": N  a last header that declares N bytes (4 KiB follow), of
//              type "huge_type" ("0" by default)
//   "end": false     no end blocks and no gzip trailer
//   "trailer": false the end blocks, but the gzip trailer cut off
//   "cut_after": N   the whole length announced, N bytes sent, then the
//                    connection dropped
//   "status": N      answer N with {"message": "refused"} instead
#pragma once

#include "test/gateway/handlers.h"

namespace testgateway {

void FolderUploadHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route,
                         State& state, const httplib::ContentReader& reader);
void FolderDownloadHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route,
                           State& state);

}  // namespace testgateway
