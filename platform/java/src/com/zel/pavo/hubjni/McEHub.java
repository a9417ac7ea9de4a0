package com.zel.pavo.hubjni;

/** Client error numbers without a class of their own. */
public class McEHub extends com.zel.pavo.util.CuException {
    public McEHub(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
