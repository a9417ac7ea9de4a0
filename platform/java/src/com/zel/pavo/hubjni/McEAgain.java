package com.zel.pavo.hubjni;

/** Client error 19. */
public class McEAgain extends com.zel.pavo.util.CuException {
    public McEAgain(int errorNumber, long errorRecord) { super(errorNumber, errorRecord); }
}
