package com.zel.pavo.hubjni;

/** The actions of a class. */
public class McQdefActionsRsp {
    public final McErrNum error;
    public final McAction[] actions;
    public final short classId;

    public McQdefActionsRsp(McErrNum error, McAction[] actions, short classId) {
        this.error = error;
        this.actions = actions;
        this.classId = classId;
    }
}
