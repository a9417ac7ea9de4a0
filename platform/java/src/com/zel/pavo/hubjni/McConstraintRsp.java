package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** The constraints of a resource. */
public class McConstraintRsp {
    public final McErrNum error;
    public final PvRsrcHandle handle;
    public final HubConstraint[] constraints;

    public McConstraintRsp(McErrNum error, PvRsrcHandle handle, HubConstraint[] constraints) {
        this.error = error;
        this.handle = handle;
        this.constraints = constraints;
    }
}
