package com.zel.pavo.hubjni;

/** The answer to an event registration. */
public class McRegRsp {
    public final McErrNum error;
    public final long registrationId;

    public McRegRsp(McErrNum error, long registrationId) {
        this.error = error;
        this.registrationId = registrationId;
    }
}
