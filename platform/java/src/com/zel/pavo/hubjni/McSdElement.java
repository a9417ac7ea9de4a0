package com.zel.pavo.hubjni;

/** One element of a structured data definition. */
public class McSdElement {
    public final String name;
    public final String displayName;
    public final String description;
    public final int dataType;
    public final int index;

    public McSdElement(String name, String displayName, String description, int dataType, int index) {
        this.name = name;
        this.displayName = displayName;
        this.description = description;
        this.dataType = dataType;
        this.index = index;
    }
}
