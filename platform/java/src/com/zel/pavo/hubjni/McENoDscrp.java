package com.zel.pavo.hubjni;

/** Client error 6. */
public class McENoDscrp extends com.zel.pavo.util.CuException {
    public McENoDscrp(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
