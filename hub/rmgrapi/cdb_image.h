// This manager's part of the class definition database, loaded from
// "/var/pv/<cluster id>/cfg/mc.cdb" through the bounds-checked reader of the
// database. The image is one allocated block that refers to nothing in the
// file: the selected sections are copied into it, and their offsets are
// kept as in the file with the pointer form built beside them.
#ifndef PV_RMGRAPI_CDB_IMAGE_H
#define PV_RMGRAPI_CDB_IMAGE_H

#include <cstdint>

#include "errors.h"

#define RMI_CDB_IMAGE_TAG 0x63646220u /* "cdb " */

// The four attribute tables of a class section.
enum : int {
    RMI_CLASS_PATTRS = 0,  // class persistent (72-byte entries)
    RMI_CLASS_DATTRS = 1,  // class dynamic (136-byte entries)
    RMI_RSRC_PATTRS = 2,   // resource persistent
    RMI_RSRC_DATTRS = 3    // resource dynamic
};

struct rmi_cdb_class_t {
    const uint8_t *section;  // the copy, as in the file
    uint32_t length;
    uint16_t class_id;
    const char *name;
    const uint8_t *strings;    // the class's string area
    const uint8_t *tables[4];  // null: none
    uint16_t counts[4];
};

struct rmi_cdb_image_t {
    uint32_t tag;         // RMI_CDB_IMAGE_TAG
    const char *version;  // "%d,%d,%d" of words 0, 1 and 3
    const uint8_t *rm_section;
    uint32_t rm_length;
    uint16_t rm_id;
    const char *rm_name;
    rmi_cdb_class_t **classes;  // slot = class id; null: not this manager's
    const uint8_t **maps;       // class-manager map sections, by class id
    uint32_t slots;             // highest class id + 1
};

// Loads the image for the manager name and the version (its low 16 bits)
// from the database at path. *image is null on failure.
int rmi_load_cdb_file(const char *path, rmi_cdb_image_t **image, const char *name, uint16_t version,
                      rmi_error_ctx_t *ctx);
// The same from "/var/pv/<cluster id>/cfg/mc.cdb".
int rmi_load_cdb(rmi_cdb_image_t **image, const char *name, uint16_t version,
                 const char *cluster_id, rmi_error_ctx_t *ctx);
// The same from bytes already read; used by the file loaders.
int rmi_load_cdb_bytes(const uint8_t *bytes, uint64_t size, rmi_cdb_image_t **image,
                       const char *name, uint16_t version, rmi_error_ctx_t *ctx);
void rmi_free_cdb(rmi_cdb_image_t **image);
// Compares the first line of "/var/pv/<cluster id>/cfg/mc.cdb_vers" (at most
// 64 bytes are read) with the image's version: 0 when equal, else 0x1000008.
// Start-up does not run it.
int rmi_validate_cdb_version(const rmi_cdb_image_t *image, const char *cluster_id,
                             rmi_error_ctx_t *ctx);
int rmi_validate_cdb_version_file(const rmi_cdb_image_t *image, const char *path,
                                  rmi_error_ctx_t *ctx);

#endif
