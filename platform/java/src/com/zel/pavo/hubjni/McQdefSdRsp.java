package com.zel.pavo.hubjni;

/** The definition of a structured data value. */
public class McQdefSdRsp {
    public final McErrNum error;
    public final McSdElement[] elements;
    public final int elementCount;
    public final int id;
    public final String programName;
    public final int usage;

    public McQdefSdRsp(McErrNum error, McSdElement[] elements, int elementCount, int id, String programName, int usage) {
        this.error = error;
        this.elements = elements;
        this.elementCount = elementCount;
        this.id = id;
        this.programName = programName;
        this.usage = usage;
    }
}
