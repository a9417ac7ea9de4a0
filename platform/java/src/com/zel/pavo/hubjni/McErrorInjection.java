package com.zel.pavo.hubjni;

/** The definition of one error injection. */
public class McErrorInjection {
    public final int properties;
    public final String name;
    public final String displayName;
    public final String description;
    public final int errorId;
    public final int[] varieties;
    public final int permissions;

    public McErrorInjection(int properties, String name, String displayName, String description, int errorId, int[] varieties, int permissions) {
        this.properties = properties;
        this.name = name;
        this.displayName = displayName;
        this.description = description;
        this.errorId = errorId;
        this.varieties = varieties;
        this.permissions = permissions;
    }
}
