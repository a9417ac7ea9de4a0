package com.zel.pavo.hubjni;

/** Client error 9. */
public class McENoCmds extends com.zel.pavo.util.CuException {
    public McENoCmds(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
