package com.zel.pavo.hubjni;

/** Client error 32. */
public class McEInvalidContact extends com.zel.pavo.util.CuException {
    public McEInvalidContact(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
