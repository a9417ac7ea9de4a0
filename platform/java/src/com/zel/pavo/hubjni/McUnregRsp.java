package com.zel.pavo.hubjni;

/** The answer to the removal of an event registration. */
public class McUnregRsp {
    public final McErrNum error;
    public final long registrationId;

    public McUnregRsp(McErrNum error, long registrationId) {
        this.error = error;
        this.registrationId = registrationId;
    }
}
