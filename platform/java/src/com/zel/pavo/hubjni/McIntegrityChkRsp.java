package com.zel.pavo.hubjni;

/** The outcome of an integrity check of a class. */
public class McIntegrityChkRsp {
    public final McErrNum error;
    public final String className;
    public final int flags;
    public final int severity;

    public McIntegrityChkRsp(McErrNum error, String className, int flags, int severity) {
        this.error = error;
        this.className = className;
        this.flags = flags;
        this.severity = severity;
    }
}
