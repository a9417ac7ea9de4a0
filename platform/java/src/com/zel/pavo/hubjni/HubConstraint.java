package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvRsrcHandle;

/** One constraint of a resource. */
public class HubConstraint {
    public final int id;
    public final PvRsrcHandle handle;
    public final int type;
    public final PvRsrcHandle current;
    public final int policy;
    public final int modifiers;
    public final PvRsrcHandle[] supporting;

    public HubConstraint(int id, PvRsrcHandle handle, int type, PvRsrcHandle current, int policy,
                         int modifiers, PvRsrcHandle[] supporting) {
        this.id = id;
        this.handle = handle;
        this.type = type;
        this.current = current;
        this.policy = policy;
        this.modifiers = modifiers;
        this.supporting = supporting;
    }
}
