<?xml version="1.0" encoding="UTF-8"?>
<!-- The tests put in the element (include or import) and the reference. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:@ELEMENT@ href="@HREF@"/>
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/Job">
    <xsl:call-template name="parts"/>
  </xsl:template>
</xsl:stylesheet>
