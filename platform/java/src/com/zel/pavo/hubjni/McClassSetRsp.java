package com.zel.pavo.hubjni;

/** The class attributes that were not set. */
public class McClassSetRsp {
    public final McErrNum error;
    public final String className;
    public final McErrorAttr[] errors;

    public McClassSetRsp(McErrNum error, String className, McErrorAttr[] errors) {
        this.error = error;
        this.className = className;
        this.errors = errors;
    }
}
